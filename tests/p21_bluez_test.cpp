// The paired-device list against python-dbusmock playing bluetoothd on a private system bus.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "p21/bluez.hpp"
#include "p21_test_support.hpp"

namespace pellora::p21 {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::TempDir;
using Clock = std::chrono::steady_clock;
using Properties = std::map<std::string, sdbus::Variant>;
using MockMethods = std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>;

constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// A dbus-daemon of our own standing in as the system bus for this process and its children.
class PrivateSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto socket = dir_.path() / "system_bus_socket";
    const auto config = dir_.path() / "system.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is started and reads it.
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
        << socket.string() << R"(</listen>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    // Has to be set before the first connect and before the mock starts: both find the bus through
    // this variable, and children inherit it.
    address_ = "unix:path=" + socket.string();
    ::setenv(kBusVariable, address_.c_str(), 1);
    daemon_.emplace(
        std::vector<std::string>{DBUS_DAEMON, "--nofork", "--config-file=" + config.string()},
        dir_.path() / "bus.log");
    ASSERT_TRUE(daemon_->started());
    // The socket appears some time after the process starts, so connections are tried until one
    // succeeds; each trial connection is dropped at once.
    ASSERT_TRUE(wait_until([&] { return connect() != nullptr; }))
        << "the private bus did not start";
  }

  // The mock goes before the bus it is connected to. gtest runs this even when SetUp failed, so
  // either child may be absent here.
  void TearDown() override {
    mock_.reset();
    daemon_.reset();
    ::unsetenv(kBusVariable);
  }

  // Gives null instead of throwing, so that wait_until can use it as a condition while the daemon
  // is still starting.
  std::unique_ptr<sdbus::IConnection> connect() {
    try {
      return sdbus::createSystemBusConnection();
    } catch (const sdbus::Error&) {
      return nullptr;
    }
  }

  // Tests the condition before the clock, so one that already holds returns without sleeping. A
  // call inside the condition is not interrupted, so the 30 s limit can be overrun by the length
  // of one try.
  template <typename Condition>
  static bool wait_until(Condition done) {
    const auto give_up = Clock::now() + 30s;
    while (!done()) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Starts python-dbusmock with `arguments` and waits until it owns org.bluez.
  void start_mock(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {PYTHON3, "-m", "dbusmock", "--system"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    mock_.emplace(argv, dir_.path() / "mock.log");
    ASSERT_TRUE(mock_->started());
    bus_ = connect();
    ASSERT_NE(bus_, nullptr);
    auto daemon = sdbus::createProxy(*bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // A call to org.bluez before the mock owns the name would fail. The question goes to the bus
    // daemon itself, which answers false rather than with an error while the name is free.
    ASSERT_TRUE(wait_until([&] {
      bool owned = false;
      daemon->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string("org.bluez"))
          .storeResultsTo(owned);
      return owned;
    })) << "the BlueZ mock did not start";
    bluez_ = sdbus::createProxy(*bus_, "org.bluez", "/");
  }

  void start_bluez() { start_mock({"--template", "bluez5"}); }

  void add_adapter() {
    std::string path;
    bluez_->callMethod("AddAdapter")
        .onInterface("org.bluez.Mock")
        .withArguments(std::string("hci0"), std::string("pellora-test"))
        .storeResultsTo(path);
  }

  void add_device(const std::string& address, const std::string& name, bool paired) {
    std::string path;
    bluez_->callMethod("AddDevice")
        .onInterface("org.bluez.Mock")
        .withArguments(std::string("hci0"), address, name)
        .storeResultsTo(path);
    // AddDevice leaves the device unpaired, so pairing takes a second call.
    if (paired) {
      bluez_->callMethod("PairDevice")
          .onInterface("org.bluez.Mock")
          .withArguments(std::string("hci0"), address, std::int32_t{0});
    }
  }

  // A device object with exactly these Device1 properties, for what the template cannot make.
  void add_raw_device(const std::string& leaf, const Properties& properties) {
    // Properties left out here are really absent from the object, not empty. The empty method list
    // still needs its type, since sdbus-c++ builds the call's signature from the argument types.
    bluez_->callMethod("AddObject")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("/org/bluez/hci0/") + leaf, std::string("org.bluez.Device1"),
                       properties, MockMethods{});
  }

  // Declared first and so destroyed last: the bus socket, its configuration and both logs live in
  // it.
  TempDir dir_;
  std::string address_;
  std::optional<Child> daemon_;
  std::optional<Child> mock_;
  // Must stay declared before bluez_: the proxy only refers to this connection, and members are
  // destroyed in reverse order.
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IProxy> bluez_;
};

using P21BluezTest = PrivateSystemBus;

std::vector<std::pair<std::string, std::string>> listed() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PairedP21& device : bluez_paired_devices())
    out.emplace_back(device.name, device.address);
  return out;
}

// A plain TEST without the fixture, so no daemon runs and connecting itself fails.
TEST(P21BluezNoBusTest, NoSystemBusMeansNoDevices) {
  ::setenv(kBusVariable, "unix:path=/nonexistent/system_bus_socket", 1);
  EXPECT_TRUE(bluez_paired_devices().empty());
  ::unsetenv(kBusVariable);
}

// Here the connection succeeds, but nobody owns org.bluez.
TEST_F(P21BluezTest, ABusWithoutBluetoothdMeansNoDevices) {
  EXPECT_TRUE(bluez_paired_devices().empty());
}

TEST_F(P21BluezTest, BluetoothdWithoutAnAdapterMeansNoDevices) {
  start_bluez();
  EXPECT_TRUE(bluez_paired_devices().empty());
}

TEST_F(P21BluezTest, PairedDevicesNamedLikeAP21AreListed) {
  start_bluez();
  add_adapter();
  // In the last row the literal is split because a hex escape takes every hex digit after it, so
  // "21" would otherwise become part of the escape.
  struct Device {
    const char* address;
    const char* name;
    bool paired;
  };
  // The list follows bluetoothd's object paths, which follow the addresses.
  const Device devices[] = {
      {"00:00:00:00:00:01", "NELKO P21", true},
      {"00:00:00:00:00:02", "nelko label", true},
      {"00:00:00:00:00:03", "P21_A1B2", true},
      {"00:00:00:00:00:04", "Printer-P21", true},
      {"00:00:00:00:00:05", "P 21", true},
      {"00:00:00:00:00:06", "NELKO P21", false},
      {"00:00:00:00:00:07", "Headphones", true},
      {"00:00:00:00:00:08",
       "\xD0\xA0"
       "21",
       true},
  };
  for (const Device& d : devices) add_device(d.address, d.name, d.paired);

  // Rows 1 to 4 match in either letter case, by either word and anywhere in the name. Row 5 has a
  // space inside P21, row 6 is not paired, row 7 has neither word, and row 8 starts with a
  // character that is not the ASCII letter P.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"NELKO P21", "00:00:00:00:00:01"},
      {"nelko label", "00:00:00:00:00:02"},
      {"P21_A1B2", "00:00:00:00:00:03"},
      {"Printer-P21", "00:00:00:00:00:04"},
  };
  EXPECT_EQ(listed(), expected);
}

TEST_F(P21BluezTest, ADeviceWithoutANameIsKnownByItsAliasThenItsAddress) {
  start_bluez();
  add_adapter();
  const sdbus::Variant paired(true);
  add_raw_device("dev_AA_00_00_00_00_01",
                 {{"Address", sdbus::Variant(std::string("AA:00:00:00:00:01"))},
                  {"Alias", sdbus::Variant(std::string("Office P21"))},
                  {"Paired", paired}});
  // With neither Name nor Alias nothing matches, so the device stays out although it is paired.
  add_raw_device(
      "dev_AA_00_00_00_00_02",
      {{"Address", sdbus::Variant(std::string("AA:00:00:00:00:02"))}, {"Paired", paired}});
  // The name fits, but without an Address there is nothing to print to.
  add_raw_device("dev_AA_00_00_00_00_03",
                 {{"Name", sdbus::Variant(std::string("NELKO P21"))}, {"Paired", paired}});
  // A missing Paired property counts as not paired.
  add_raw_device("dev_AA_00_00_00_00_04",
                 {{"Address", sdbus::Variant(std::string("AA:00:00:00:00:04"))},
                  {"Name", sdbus::Variant(std::string("NELKO P21 without pairing flag"))}});

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Office P21", "AA:00:00:00:00:01"}};
  EXPECT_EQ(listed(), expected);
}

TEST_F(P21BluezTest, ABluetoothdThatNeverAnswersDoesNotHoldUpTheList) {
  start_mock({"org.bluez", "/", "org.freedesktop.DBus.ObjectManager"});
  // The last argument is Python that the mock runs as the method's body. The name has an owner and
  // the method exists, so the call is delivered and no error comes back early; the caller just
  // waits.
  bluez_->callMethod("AddMethod")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.freedesktop.DBus.ObjectManager"),
                     std::string("GetManagedObjects"), std::string(""),
                     std::string("a{oa{sa{sv}}}"), std::string("__import__('time').sleep(60)"));
  const auto start = Clock::now();
  EXPECT_TRUE(bluez_paired_devices().empty());
  // Below both the mock's 60 s sleep and the 25 s that D-Bus calls commonly wait by default, so a
  // listing without its own shorter limit fails here.
  EXPECT_LT(Clock::now() - start, 10s) << "the listing waited for a bluetoothd that never answers";
}

}  // namespace
}  // namespace pellora::p21
