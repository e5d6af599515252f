#!/usr/bin/env python3
"""Runs the command blocks of the README as a newcomer would, and compares what they print with
the output the README shows after them, so that the README cannot drift from the program.

    readme_check.py README BUILD_DIR CUPS_SERVER_PROGRAM

Every fenced block whose language is sh (or bash, shell) is a command block. A fence without a
language (or "text") that follows a command block with only blank lines between is that block's
output: the block's standard output must equal it byte for byte. The blocks run one after the
other in one shell each (`bash -e -o pipefail`), like a reader following the README: the same
working folder (a fresh one in which `build`, `scripts`, `tests`... lead to the repository), the
same fresh HOME, no display, and CUPS_SERVER naming a private scheduler started here
(tests/page/cups_server.cpp), so nothing reaches the machine's own print system.

That holds by construction, not by trust in each block: the check runs in a mount and network
namespace of its own, where /run/cups, /etc/cups and /var/spool/cups are empty, no network
exists but its own loopback (a device URI leads nowhere; localhost:631 answers nobody), the
system bus is out of reach (no Bluetooth printer is listed), and /tmp is a private folder
(removed afterwards). Network backends (socket, ipp, lpd) are added to the private scheduler so
that queues with such device URIs can be made; with no network, their jobs wait. Runs only as
root (namespaces, mounts); otherwise it ends with status 77, which ctest reports as skipped.

A block that cannot run on CI's machine carries a marker on the line before its fence:

    <!-- readme-check: skip KEY -->

with KEY one of SKIP_REASONS below. Skipped blocks are listed in the output with their reason;
an unknown key fails the check, and so does an indented code block (fence it instead, so that
it is either run or marked).
"""

import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

# The reasons a block may give for not being run here. Keep them few and plain.
SKIP_REASONS = {
    "hardware": "needs a real printer or device (its address, its USB port or a printed label)",
    "runs-the-checks": "the README's own top commands: scripts/test runs this check itself, and "
    "scripts/run is opened under Xvfb by the desktop_main_command check",
    "campaign": "a fuzzing campaign of minutes; scripts/test runs each target briefly "
    "(scripts/fuzz --smoke)",
}

# Blocks known by their first line that carry no marker yet (a section being rewritten). They are
# skipped exactly as if they had the marker, and listed as such. Entries that match no block any
# more are named in the output, so this list stays empty once the markers are in.
UNMARKED_BLOCKS: dict[str, str] = {}

COMMAND_LANGUAGES = {"sh", "bash", "shell"}
OUTPUT_LANGUAGES = {"", "text"}
MARKER = re.compile(r"^<!--\s*readme-check:\s*skip\s+(\S+)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)\s*([\w+-]*)\s*$")
BLOCK_TIMEOUT_S = 120
NETWORK_BACKENDS = ("socket", "ipp", "lpd")
HIDDEN_PRINT_SYSTEM = ("/run/cups", "/etc/cups", "/var/spool/cups", "/var/cache/cups")
# Set for the process inside the namespaces: the private folder the outer process made.
PRIVATE_FOLDER = "PELLORA_README_CHECK_PRIVATE"


@dataclass
class Block:
    line: int  # of the opening fence, from 1
    language: str
    text: str
    skip: str | None = None  # a key of SKIP_REASONS
    output: "Block | None" = None

    @property
    def first_line(self) -> str:
        return next((l for l in self.text.splitlines() if l.strip()), "")


def read_blocks(readme: str) -> tuple[list[Block], list[str]]:
    """The fenced blocks in order, each output block attached to its command block, and the
    problems of the text itself (unknown markers, indented code blocks)."""
    lines = readme.split("\n")
    blocks: list[Block] = []
    problems: list[str] = []
    pending_marker: tuple[int, str] | None = None
    last_command: Block | None = None  # the command block an output block may belong to
    in_list = False
    i = 0
    while i < len(lines):
        line = lines[i]
        marker = MARKER.match(line)
        fence = FENCE.match(line)
        if marker:
            pending_marker = (i + 1, marker.group(1))
            i += 1
            continue
        if fence:
            opening, language = fence.group(1), fence.group(2).lower()
            end = i + 1
            while end < len(lines) and not lines[end].startswith(opening[0] * len(opening)):
                end += 1
            block = Block(i + 1, language, "\n".join(lines[i + 1 : end]) + "\n")
            if pending_marker:
                key = pending_marker[1]
                if key not in SKIP_REASONS:
                    problems.append(
                        f"README.md:{pending_marker[0]}: unknown readme-check key '{key}' "
                        f"(known: {', '.join(SKIP_REASONS)})")
                block.skip = key
                pending_marker = None
            if language in COMMAND_LANGUAGES:
                blocks.append(block)
                last_command = block
            elif language in OUTPUT_LANGUAGES and last_command and last_command.output is None:
                last_command.output = block
                last_command = None
            else:
                last_command = None
            i = end + 1
            continue
        if line.strip():
            in_list = bool(re.match(r"^\s*([-*+]|\d+\.)\s", line)) or (in_list and line[:1] == " ")
            # Four spaces after a blank line, outside a list, is Markdown's indented code block.
            if (re.match(r"^( {4}|\t)", line) and i > 0 and not lines[i - 1].strip()
                    and not in_list):
                problems.append(
                    f"README.md:{i + 1}: indented code block; fence it (```sh) so that this check "
                    "runs it or its marker says why not")
                while i + 1 < len(lines) and (not lines[i + 1].strip() or lines[i + 1][:4] == "    "):
                    i += 1
            if pending_marker:
                problems.append(f"README.md:{pending_marker[0]}: readme-check marker not followed "
                                "by a fenced block")
                pending_marker = None
            last_command = None
        i += 1
    if pending_marker:
        problems.append(f"README.md:{pending_marker[0]}: readme-check marker not followed by a "
                        "fenced block")
    return blocks, problems


def apply_unmarked(blocks: list[Block]) -> list[str]:
    notes = []
    for first_line, key in UNMARKED_BLOCKS.items():
        matched = [b for b in blocks if b.skip is None and b.first_line.startswith(first_line)]
        for block in matched:
            block.skip = key
        if not matched:
            notes.append(f"note: no unmarked block starts with {first_line!r} any more; "
                         "its entry in UNMARKED_BLOCKS can go")
    return notes


def mount(*arguments: str) -> None:
    subprocess.run(["mount", *arguments], check=True)


def loopback_up() -> None:
    """A new network namespace has its loopback down; up, examples that use 127.0.0.1 work,
    and still nothing outside the namespace can be reached."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def isolate(repo: Path, build: Path, private: Path) -> None:
    """Inside the new namespaces: the machine's print system out of sight, /tmp private."""
    loopback_up()
    for folder in HIDDEN_PRINT_SYSTEM:
        if os.path.isdir(folder):
            mount("-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", folder)
    tmp = private / "tmp"
    tmp.mkdir(mode=0o1777)
    tmp.chmod(0o1777)
    # What the blocks need from under /tmp (a clone there, say) is carried into the new one.
    for keep in {repo, build}:
        if keep.is_relative_to("/tmp"):
            place = tmp / keep.relative_to("/tmp")
            place.mkdir(parents=True, exist_ok=True)
            mount("--bind", str(keep), str(place))
    mount("--rbind", str(tmp), "/tmp")


class PrivateScheduler:
    """The tests' private cupsd, driven through its line protocol."""

    def __init__(self, program: Path):
        self.process = subprocess.Popen([str(program)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            self.stop()
            raise RuntimeError(f"the private scheduler did not start: {ready}")
        self.socket = Path(ready[1])
        # Its ServerBin holds only its own backends; queues with network device URIs need the
        # system's, which lead nowhere in this namespace. Kept without permissions for others,
        # as the scheduler's own are, so that cupsd runs them as root inside its private folder.
        backends = self.socket.parent / "bin" / "backend"
        if not backends.is_dir():
            self.stop()
            raise RuntimeError(f"the private scheduler has no {backends}: its layout changed")
        for name in NETWORK_BACKENDS:
            shutil.copyfile(f"/usr/lib/cups/backend/{name}", backends / name)
            (backends / name).chmod(0o700)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def working_folder(repo: Path, build: Path, where: Path) -> Path:
    """A fresh folder that looks like the repository to the blocks, so that files they make
    (settings.json, ppd/) stay out of the tree."""
    work = where / "repository"
    work.mkdir()
    for entry in repo.iterdir():
        if entry.name not in {".git", "build"}:
            (work / entry.name).symlink_to(entry)
    (work / "build").symlink_to(build)
    return work


def reader_environment(home: Path, cups_socket: Path) -> dict[str, str]:
    env = {
        "HOME": str(home),
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG": "C.UTF-8",
        "USER": "root",
        "LOGNAME": "root",
        "SHELL": "/bin/bash",
        "TERM": "dumb",
        "CUPS_SERVER": str(cups_socket),
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus_socket",
        "TMPDIR": "/tmp",
    }
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def run_block(block: Block, cwd: Path, env: dict[str, str]) -> str | None:
    """None when the block ran as the README says, else what went wrong."""
    child = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", block.text], cwd=cwd, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = child.communicate(timeout=BLOCK_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        return (f"still running after {BLOCK_TIMEOUT_S} s; stopped\n"
                f"--- stdout ---\n{out.decode(errors='replace')}"
                f"--- stderr ---\n{err.decode(errors='replace')}")
    stdout = out.decode(errors="replace")
    stderr = err.decode(errors="replace")
    if child.returncode != 0:
        return (f"exit status {child.returncode}\n--- stdout ---\n{stdout}"
                f"--- stderr ---\n{stderr}")
    if block.output is not None and stdout != block.output.text:
        return (f"its output differs from the README's block at line {block.output.line}\n"
                f"--- README shows ---\n{block.output.text}--- the block printed ---\n{stdout}"
                f"--- stderr ---\n{stderr}")
    return None


def check(readme_path: Path, build: Path, cups_program: Path, private: Path) -> int:
    """Inside the namespaces. The private folder is removed by the outer process: in here the
    repository may be mounted inside it, and removing it would remove the repository too."""
    repo = readme_path.resolve().parent
    blocks, problems = read_blocks(readme_path.read_text(encoding="utf-8"))
    notes = apply_unmarked(blocks)
    for problem in problems:
        print(f"not ok - {problem}")
    if not blocks:
        print("not ok - no command block found in the README")
        return 1

    scheduler = None
    failures = len(problems)
    try:
        isolate(repo, build, private)
        scheduler = PrivateScheduler(cups_program)
        home = private / "home"
        home.mkdir()
        cwd = working_folder(repo, build, private)
        env = reader_environment(home, scheduler.socket)
        print(f"1..{len(blocks)}")
        for number, block in enumerate(blocks, start=1):
            name = f"README.md:{block.line} {block.first_line}"
            if block.skip:
                reason = SKIP_REASONS.get(block.skip, "unknown key")
                print(f"ok {number} - {name} # SKIP {block.skip}: {reason}")
                continue
            failure = run_block(block, cwd, env)
            if failure is None:
                shown = " (output as shown)" if block.output is not None else ""
                print(f"ok {number} - {name}{shown}")
            else:
                failures += 1
                print(f"not ok {number} - {name}")
                for line in failure.rstrip("\n").split("\n"):
                    print(f"#   {line}")
            sys.stdout.flush()
    finally:
        if scheduler:
            scheduler.stop()
    for note in notes:
        print(f"# {note}")
    return 1 if failures else 0


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    readme, build, cups_program = (Path(a).resolve() for a in sys.argv[1:])
    if PRIVATE_FOLDER in os.environ:
        return check(readme, build, cups_program, Path(os.environ[PRIVATE_FOLDER]))
    if os.geteuid() != 0:
        print("readme_check: needs root for its own mount and network namespace; skipped")
        return 77
    private = Path(tempfile.mkdtemp(prefix="pellora-readme-", dir="/var/tmp"))
    try:
        # Its own namespaces, mount propagation private: nothing it mounts is seen outside, so
        # out here the private folder holds no mount and can go whole.
        env = dict(os.environ, **{PRIVATE_FOLDER: str(private)})
        return subprocess.run(["unshare", "--mount", "--net", "--fork", "--propagation", "private",
                               sys.executable, __file__, *sys.argv[1:]], env=env).returncode
    finally:
        remove_private(private)


def remove_private(private: Path) -> None:
    """Removes the private folder, unless something is mounted inside it here after all."""
    with open("/proc/self/mountinfo", encoding="utf-8") as mounts:
        inside = [line.split()[4] for line in mounts
                  if line.split()[4].startswith(str(private) + "/")]
    if inside:
        print(f"# left {private} in place: {', '.join(inside)} mounted inside it")
        return
    shutil.rmtree(private, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
