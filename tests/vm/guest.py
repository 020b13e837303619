# SPDX-License-Identifier: MIT
"""A Linux guest under QEMU whose USB bus carries QEMU's own FTDI chip
(usb-serial, 0403:6001), for running the real ivadi-serve through the real
kernel: usbfs and the ftdi_sio driver behind /dev/ttyUSB0.

The guest is made from Debian packages and cached in the build folder: the
kernel of linux-image-amd64 (fetched with apt-get download and unpacked,
never installed), the modules it needs with their dependencies from
modules.dep, and busybox-static as its only program. It mounts the host's
/usr and the folders a test names read-only over 9p, at the same paths, so
it runs the build's own programs; one writable folder takes the outputs.

The other guest boots systemd and udev from the host's own root, shared
read-only over 9p with a tmpfs overlay over it, so that it has every package
the host has and writes nothing back; files of the test's own go over it
first (a user, the units that boot it).

The host drives either over a virtio serial port (agent.sh): each
command runs in the background with its standard output, standard error and
exit status kept apart in files of the writable folder. The chip's serial
side is a UNIX socket at which QEMU listens: connecting the far end plugs
the adapter in, closing it pulls it out. There is no network.
"""

import glob
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
from test_case import Skip, run_case  # noqa: E402
QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
KERNEL_META = "linux-image-amd64"

# The kernel modules the guests load, each after its dependencies; the
# systemd guest adds its own root's.
MODULES = ["virtio_pci", "virtio_console", "9pnet_virtio", "9p", "overlay", "xhci_pci", "ftdi_sio"]


def log(text):
    print(text, flush=True)


def qemu_usable():
    """Raises Skip when QEMU cannot run here at all."""
    if shutil.which(QEMU) is None:
        raise Skip("%s is not installed (scripts/deps.sh vm installs it)" % QEMU)
    try:
        probe = subprocess.run([QEMU, "-machine", "none", "-accel", "tcg", "-display", "none",
                                "-nodefaults", "-S", "-qmp", "stdio"],
                               input=b'{"execute":"qmp_capabilities"}{"execute":"quit"}',
                               capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Skip("%s cannot run here: %s" % (QEMU, error))
    if probe.returncode != 0:
        raise Skip("%s cannot run here: %s" % (QEMU, probe.stderr.decode(errors="replace").strip()))
    if not os.path.exists(BUSYBOX):
        raise Skip("busybox-static is not installed (scripts/deps.sh vm installs it)")
    if depmod() is None:
        raise Skip("depmod is not installed (kmod; scripts/deps.sh vm installs it)")


def depmod():
    for path in [shutil.which("depmod"), "/usr/sbin/depmod", "/sbin/depmod"]:
        if path and os.path.exists(path):
            return path
    return None


# ---- building the guest ------------------------------------------------------------


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                                   (result.stderr or result.stdout).strip()))
    return result.stdout


def kernel_package():
    """The package that linux-image-amd64 depends on, e.g. linux-image-6.1.0-59-amd64."""
    for line in run(["apt-cache", "depends", KERNEL_META]).splitlines():
        line = line.strip()
        if line.startswith("Depends: linux-image-"):
            return line.split()[1]
    raise RuntimeError("apt-cache names no kernel that %s depends on (apt-get update first?)"
                       % KERNEL_META)


def fetch_kernel(cache, modules):
    """The kernel package unpacked in cache/kernel, fetched once, with only
    the modules named and what they need kept; gives its folder and the
    kernel's release."""
    package = kernel_package()
    root = os.path.join(cache, "kernel", package)
    kept = os.path.join(root, ".kept")
    if os.path.exists(kept):
        with open(kept) as f:
            release, names = f.readline().split(None, 1)
        if names.split() == list(modules):
            return root, release
    for old in glob.glob(os.path.join(cache, "kernel", "*")):
        shutil.rmtree(old)
    download = os.path.join(cache, "kernel", "download")
    os.makedirs(download)
    # apt-get download warns when its _apt user cannot write here.
    run(["apt-get", "-q", "download", package], cwd=download)
    debs = glob.glob(os.path.join(download, "*.deb"))
    if len(debs) != 1:
        raise RuntimeError("apt-get download %s left %r" % (package, debs))
    run(["dpkg-deb", "-x", debs[0], root])
    shutil.rmtree(download)
    releases = os.listdir(os.path.join(root, "lib", "modules"))
    if len(releases) != 1:
        raise RuntimeError("%s holds the modules of %r" % (package, releases))
    release = releases[0]
    run([depmod(), "-b", root, release])
    # Some 400 MB of modules are never loaded: only what the guests load stays.
    needed = set(module_files(root, release, modules))
    for folder, _, files in os.walk(os.path.join(root, "lib", "modules", release, "kernel")):
        for name in files:
            if os.path.join(folder, name) not in needed:
                os.remove(os.path.join(folder, name))
    with open(kept, "w") as f:
        f.write("%s %s\n" % (release, " ".join(modules)))
    return root, release


def module_files(kernel_root, release, names):
    """The .ko files of names and their dependencies from modules.dep, each
    after the ones it needs."""
    folder = os.path.join(kernel_root, "lib", "modules", release)
    depends = {}
    with open(os.path.join(folder, "modules.dep")) as f:
        for line in f:
            module, _, needs = line.partition(":")
            depends[module] = needs.split()
    by_name = {os.path.basename(m).split(".ko")[0].replace("-", "_"): m for m in depends}
    ordered = []

    def add(module):
        if module in ordered:
            return
        for need in reversed(depends[module]):  # modules.dep lists the deepest last
            add(need)
        ordered.append(module)

    for name in names:
        if name not in by_name:
            raise RuntimeError("kernel %s has no module %s" % (release, name))
        add(by_name[name])
    return [os.path.join(folder, m) for m in ordered]


def cpio_newc(entries):
    """An initramfs (cpio, newc) of (path, mode, data or link target)."""
    out = bytearray()
    for number, (path, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")]):
        name = path.encode() + b"\0"
        header = "070701" + "".join("%08X" % v for v in [
            number + 1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0])
        out += header.encode() + name
        out += bytes(-len(out) % 4)
        out += data
        out += bytes(-len(out) % 4)
    return bytes(out)


def build_initramfs(path, kernel_root, release, init_script, agent, modules):
    """Writes the initramfs to path: busybox, the init script and the agent,
    the modules and their load order, and the folders the mounts need."""
    files = module_files(kernel_root, release, modules)
    entries = []
    for folder in ["bin", "dev", "proc", "sys", "usr", "etc", "tmp", "run", "mnt", "modules"]:
        entries.append((folder, stat.S_IFDIR | 0o755, b""))
    for link, target in [("lib", "usr/lib"), ("lib64", "usr/lib64"), ("sbin", "bin")]:
        entries.append((link, stat.S_IFLNK | 0o777, target.encode()))
    with open(BUSYBOX, "rb") as f:
        entries.append(("bin/busybox", stat.S_IFREG | 0o755, f.read()))
    entries.append(("bin/sh", stat.S_IFLNK | 0o777, b"busybox"))
    for name, source in [("init", init_script), ("agent.sh", agent)]:
        with open(source, "rb") as f:
            entries.append((name, stat.S_IFREG | 0o755, f.read()))
    order = []
    for module in files:
        name = os.path.basename(module)
        with open(module, "rb") as f:
            entries.append(("modules/" + name, stat.S_IFREG | 0o644, f.read()))
        order.append(name)
    entries.append(("modules/order", stat.S_IFREG | 0o644, ("\n".join(order) + "\n").encode()))
    data = cpio_newc(entries)
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)


def prepare(cache, modules=MODULES, name="initramfs"):
    """The kernel and an initramfs in cache, made when missing or when what
    goes into them changed; gives (kernel, initramfs)."""
    init_script, agent = os.path.join(HERE, "init.sh"), os.path.join(HERE, "agent.sh")
    os.makedirs(cache, exist_ok=True)
    kernel_root, release = fetch_kernel(cache, modules)
    kernel = os.path.join(kernel_root, "boot", "vmlinuz-" + release)
    digest = hashlib.sha256()
    parts = [release, " ".join(modules), str(os.stat(BUSYBOX).st_mtime)]
    for source in [init_script, agent, __file__]:
        with open(source, "rb") as f:
            parts.append(f.read())
    for part in parts:
        digest.update(part if isinstance(part, bytes) else part.encode())
    initramfs = os.path.join(cache, "%s-%s.cpio" % (name, digest.hexdigest()[:16]))
    if not os.path.exists(initramfs):
        for old in os.listdir(cache):
            if old.startswith(name + "-") and old.endswith(".cpio"):
                os.remove(os.path.join(cache, old))
        build_initramfs(initramfs, kernel_root, release, init_script, agent, modules)
    return kernel, initramfs


# ---- running it --------------------------------------------------------------------


def accel():
    """TCG unless IVADI_VM_ACCEL names another: a stock kernel boots too
    slowly under a paravirtual KVM, and in about 3 s under TCG."""
    return os.environ.get("IVADI_VM_ACCEL", "tcg")


class Guest:
    """One boot of the guest. shares: host folders mounted read-only at the
    same path; the work folder's out (the outputs) is the writable one.
    With root_files (path: (mode, bytes)), the systemd guest on the host's
    root, those files over it, then the shell script setup run in it."""

    def __init__(self, kernel, initramfs, shares=(), serial=None, memory=512, root_files=None,
                 setup="", boot_timeout=120):
        self.work = tempfile.mkdtemp(prefix="ivadi-vm-")
        os.chmod(self.work, 0o755)
        self.out = os.path.join(self.work, "out")
        os.mkdir(self.out)
        append = ""
        arguments = []
        if root_files is not None:
            files = os.path.join(self.work, "files")
            for path, (mode, data) in root_files.items():
                target = files + path
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(data)
                os.chmod(target, mode)
            with open(files + ".sh", "w") as f:
                f.write("set -e\nexport PATH=/usr/sbin:/usr/bin\n" + setup)
            arguments += ["-virtfs", "local,path=/,mount_tag=root,security_model=none,"
                          "readonly=on,multidevs=remap"]
            append = "ivadi.root=root ivadi.files=%s systemd.unit=ivadi-test.target" % files
        self.adapter_socket = os.path.join(self.work, "adapter")
        self.console = os.path.join(self.work, "console.log")
        control_path = os.path.join(self.work, "control")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(control_path)
        listener.listen(1)
        mounts = []
        for number, (path, writable) in enumerate(
                [(os.path.realpath(p), False) for p in shares] + [(self.out, True)]):
            if any(c in path for c in " ,"):
                raise RuntimeError("a shared path with a blank or comma: %r" % path)
            tag = "s%d" % number
            arguments += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none%s"
                          % (path, tag, "" if writable else ",readonly=on")]
            mounts.append("%s:%s:%s" % (tag, path, "rw" if writable else "ro"))
        device = "usb-serial,bus=xhci.0,chardev=adapter"
        if serial is not None:
            device += ",serial=" + serial
        command = [
            QEMU, "-accel", accel(), "-m", str(memory), "-smp", "2", "-nodefaults",
            "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", initramfs,
            "-append", "console=ttyS0 panic=-1 quiet loglevel=4 ivadi.mounts=%s ivadi.out=%s %s"
            % (",".join(mounts), self.out, append),
            "-chardev", "file,id=console,path=%s" % self.console, "-serial", "chardev:console",
            "-device", "virtio-serial-pci",
            "-chardev", "socket,id=control,path=%s" % control_path,
            "-device", "virtserialport,chardev=control,name=ivadi.control",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", "socket,id=adapter,path=%s,server=on,wait=off" % self.adapter_socket,
            "-device", device,
            "-monitor", "unix:%s,server=on,wait=off" % os.path.join(self.work, "monitor"),
        ] + arguments
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        try:
            self._boot(listener, boot_timeout)
        except BaseException:
            self.qemu.kill()
            self.qemu.wait()
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    def _boot(self, listener, boot_timeout):
        self.lock = threading.Lock()
        self.events = {}
        self.cond = threading.Condition(self.lock)
        self.next_id = 0
        started = time.monotonic()
        listener.settimeout(1)
        try:
            while True:
                try:
                    self.control, _ = listener.accept()
                    break
                except socket.timeout:
                    self._check_alive("connecting its control port")
                    if time.monotonic() - started > boot_timeout:
                        raise AssertionError("QEMU did not connect its control port")
        finally:
            listener.close()
        self.reader = threading.Thread(target=self._read_control, daemon=True)
        self.reader.start()
        self._wait_event("ready", boot_timeout)
        log("guest up in %.1f s (%s)" % (time.monotonic() - started, accel()))

    def _check_alive(self, doing):
        if self.qemu.poll() is not None:
            output = self.qemu.stdout.read().decode(errors="replace")
            raise AssertionError("QEMU ended (%d) while %s: %s\nconsole:\n%s"
                                 % (self.qemu.returncode, doing, output, self.console_text()))

    def _read_control(self):
        buffer = b""
        while True:
            data = self.control.recv(4096)
            if not data:
                break
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                words = line.decode(errors="replace").split()
                with self.cond:
                    if words:
                        self.events[" ".join(words[:2])] = words[2:]
                    self.cond.notify_all()
        with self.cond:
            self.events["closed"] = []
            self.cond.notify_all()

    def _wait_event(self, key, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while key not in self.events:
                if "closed" in self.events:
                    raise AssertionError("the guest closed its control port waiting for %r\n"
                                         "console:\n%s" % (key, self.console_text()))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r from the guest within %d s\nconsole:\n%s"
                                         % (key, timeout, self.console_text()))
                self.cond.wait(min(left, 1.0))
            return self.events[key]

    def console_text(self):
        try:
            with open(self.console, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def start(self, command, env=None):
        """Starts a shell command in the guest; gives a Job."""
        with self.lock:
            self.next_id += 1
            number = self.next_id
        prefix = "".join("%s='%s' " % (k, v) for k, v in (env or {}).items())
        line = "%d %s%s\n" % (number, prefix, command)
        if "\n" in line[:-1]:
            raise ValueError("a command of one line only")
        self.control.sendall(line.encode())
        job = Job(self, number)
        job.pid = int(self._wait_event("started %d" % number, 60)[0])
        return job

    def run(self, command, timeout=60, env=None):
        """Runs a shell command in the guest to its end; gives (status, stdout, stderr)."""
        job = self.start(command, env)
        return job.wait(timeout), job.stdout(), job.stderr()

    def check(self, command, timeout=60):
        status, out, err = self.run(command, timeout)
        assert status == 0, "guest: %s: status %d: %s%s" % (command, status, out, err)
        return out

    def plug(self, timeout=30):
        """Connects the far end at the chip's serial side, which plugs the
        adapter in; gives the connected socket."""
        deadline = time.monotonic() + timeout
        while True:
            far = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                far.connect(self.adapter_socket)
                return far
            except OSError:
                far.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def wait_for(self, test_command, timeout=30, what=None):
        """Polls a guest shell test until it holds."""
        deadline = time.monotonic() + timeout
        while True:
            status, _, _ = self.run(test_command)
            if status == 0:
                return
            if time.monotonic() > deadline:
                raise AssertionError("in the guest, never: %s" % (what or test_command))
            time.sleep(0.1)

    def stop(self):
        try:
            self.control.sendall(b"0 poweroff -f\n")
        except OSError:
            pass
        try:
            self.qemu.wait(10)
        except subprocess.TimeoutExpired:
            self.qemu.kill()
            self.qemu.wait()
        self.control.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Job:
    """A command running in the guest."""

    def __init__(self, guest, number):
        self.guest, self.number, self.pid, self.status = guest, number, None, None

    def _file(self, kind):
        try:
            with open(os.path.join(self.guest.out, "%d.%s" % (self.number, kind)), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self._file("out")

    def stderr(self):
        return self._file("err")

    def ended(self):
        with self.guest.cond:
            return "done %d" % self.number in self.guest.events

    def wait(self, timeout=60):
        """Its exit status; a failure when it does not end in time."""
        if self.status is None:
            self.status = int(self.guest._wait_event("done %d" % self.number, timeout)[0])
        return self.status

    def signal(self, name="TERM"):
        self.guest.run("kill -%s %d" % (name, self.pid))


def prepare_guest(cache):
    qemu_usable()
    started = time.monotonic()
    kernel, initramfs = prepare(cache)
    log("guest ready in %.1f s: %s, %s (%d KiB)" % (time.monotonic() - started, kernel,
                                                      initramfs,
                                                      os.path.getsize(initramfs) // 1024))


def main():
    """guest.py prepare CACHE: makes the guest (the tests' fixture)."""
    if len(sys.argv) != 3 or sys.argv[1] != "prepare":
        print("usage: guest.py prepare CACHE", file=sys.stderr)
        return 2
    return run_case("prepare", lambda: prepare_guest(sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())
