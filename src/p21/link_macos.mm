// IOBluetooth: paired devices, the RFCOMM channel and its delegate. Everything that is not a
// framework call (reply rule, buffer, chunking, texts, device selection) lives in link.cpp.
// Built without ARC: every object obtained here is retained and released by hand.

#import <Foundation/Foundation.h>
#import <IOBluetooth/IOBluetooth.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "p21/link.hpp"
#include "platform/version.hpp"

namespace pellora::p21 {
namespace {

constexpr const char* kDelegateClassName = "pellora::p21::RfcommDelegate" PELLORA_VERSION;
constexpr const char* kIvarsName = "ivars";
constexpr NSTimeInterval kRunLoopSlice = 0.02;

// The delegate's instance data; the Objective-C object holds a pointer to it.
struct RfcommDelegateIvars {
  ReceiveBuffer buffer;
};

RfcommDelegateIvars*& ivars_of(id delegate) {
  Ivar ivar = class_getInstanceVariable(object_getClass(delegate), kIvarsName);
  auto* base = reinterpret_cast<char*>(delegate);
  return *reinterpret_cast<RfcommDelegateIvars**>(base + ivar_getOffset(ivar));
}

void delegate_dealloc(id self, SEL command) {
  delete ivars_of(self);
  ivars_of(self) = nullptr;
  objc_super super_class{self, [NSObject class]};
  reinterpret_cast<void (*)(objc_super*, SEL)>(objc_msgSendSuper)(&super_class, command);
}

// rfcommChannelData:data:length:, delivered on the thread that opened the channel while it
// runs its event loop.
void received_data(id self, SEL, IOBluetoothRFCOMMChannel*, void* data, size_t length) {
  if (RfcommDelegateIvars* ivars = ivars_of(self)) {
    ivars->buffer.append(static_cast<const std::uint8_t*>(data), length);
  }
}

Class delegate_class() {
  // A function-local static is initialised once even when two threads get here together.
  static Class registered = [] {
    if (Class existing = objc_getClass(kDelegateClassName)) return existing;
    Class created = objc_allocateClassPair([NSObject class], kDelegateClassName, 0);
    class_addIvar(created, kIvarsName, sizeof(void*), alignof(void*) == 8 ? 3 : 2, "^v");
    class_addProtocol(created, @protocol(NSObject));
    class_addProtocol(created, @protocol(IOBluetoothRFCOMMChannelDelegate));
    class_addMethod(created, @selector(dealloc), reinterpret_cast<IMP>(delegate_dealloc), "v@:");
    class_addMethod(created, @selector(rfcommChannelData:data:length:),
                    reinterpret_cast<IMP>(received_data), "v@:@^vQ");
    objc_registerClassPair(created);
    return created;
  }();
  return registered;
}

id make_delegate() {
  id delegate = [[delegate_class() alloc] init];
  ivars_of(delegate) = new RfcommDelegateIvars;
  return delegate;
}

std::optional<std::string> text_of(NSString* string) {
  if (string == nil) return std::nullopt;
  const char* utf8 = [string UTF8String];
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8);
}

class MacRfcommLink final : public ByteLink {
 public:
  MacRfcommLink(IOBluetoothRFCOMMChannel* channel, id delegate, std::size_t packet_size)
      : channel_([channel retain]), delegate_(delegate), packet_size_(packet_size) {}
  MacRfcommLink(const MacRfcommLink&) = delete;
  MacRfcommLink& operator=(const MacRfcommLink&) = delete;
  ~MacRfcommLink() override {
    close();
    [delegate_ release];
  }

  std::expected<void, std::string> send(ByteView bytes) override {
    IOBluetoothRFCOMMChannel* channel = channel_;
    return send_in_chunks(
        bytes, packet_size_, [channel](ByteView chunk) -> std::expected<void, long> {
          const IOReturn status = [channel writeSync:const_cast<std::uint8_t*>(chunk.data())
                                              length:static_cast<UInt16>(chunk.size())];
          if (status != kIOReturnSuccess) {
            return std::unexpected(static_cast<long>(status));
          }
          return {};
        });
  }

  Bytes wait_for_response() override {
    return wait_for_reply(ivars_of(delegate_)->buffer, kReplyLimit,
                          [](std::chrono::steady_clock::time_point) {
                            @autoreleasepool {
                              [[NSRunLoop currentRunLoop]
                                  runUntilDate:[NSDate dateWithTimeIntervalSinceNow:kRunLoopSlice]];
                            }
                            return true;
                          });
  }

  void clear() override { ivars_of(delegate_)->buffer.clear(); }

  void close() override {
    if (channel_ == nil) return;
    [channel_ closeChannel];
    [channel_ release];
    channel_ = nil;
  }

 private:
  IOBluetoothRFCOMMChannel* channel_;
  id delegate_;
  std::size_t packet_size_;
};

}  // namespace

std::vector<PairedP21> paired_devices() {
  @autoreleasepool {
    NSArray* devices = [IOBluetoothDevice pairedDevices];
    if (devices == nil) return {};
    std::vector<DeviceCandidate> candidates;
    for (id element in devices) {
      if (![element isKindOfClass:[IOBluetoothDevice class]]) continue;
      IOBluetoothDevice* device = element;
      candidates.push_back({text_of([device nameOrAddress]), text_of([device addressString])});
    }
    return select_p21_devices(candidates);
  }
}

LinkResult open_bluetooth_link(std::string_view address) {
  const auto os = platform::Os::MacOS;
  @autoreleasepool {
    NSString* text = [[NSString alloc] initWithBytes:address.data()
                                              length:address.size()
                                            encoding:NSUTF8StringEncoding];
    IOBluetoothDevice* device =
        text == nil ? nil : [IOBluetoothDevice deviceWithAddressString:text];
    [text release];
    if (device == nil) return std::unexpected(not_paired_message(os));

    id delegate = make_delegate();
    IOBluetoothRFCOMMChannel* channel = nil;
    const IOReturn status = [device openRFCOMMChannelSync:&channel
                                            withChannelID:kRfcommChannel
                                                 delegate:delegate];
    if (status != kIOReturnSuccess) {
      [delegate release];
      return std::unexpected(channel_open_failed_message(os, static_cast<long>(status)));
    }
    if (channel == nil) {
      [delegate release];
      return std::unexpected(channel_did_not_open_message());
    }

    const BluetoothRFCOMMMTU packet_size = [channel getMTU];
    // From here the link owns the channel and the delegate: leaving closes and releases them.
    auto link = std::make_unique<MacRfcommLink>(channel, delegate, packet_size);
    if (packet_size == 0) return std::unexpected(invalid_packet_size_message());
    return link;
  }
}

}  // namespace pellora::p21
