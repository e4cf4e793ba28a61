"""make install into a staging tree: the binary (and its sendmail and mailq
links), the annotated example and the systemd unit land under the prefix asked for (the configuration under
/etc/postern whatever the prefix), the unit starts the installed binary on the
configuration it keeps writable, the example's state paths lie inside the
unit's state directory, and systemd-analyze accepts the unit."""
import os
import re
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import check  # noqa: E402


def unit_settings(path):
    """Key -> list of values of a unit file (comments and sections dropped)."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";", "[")):
                continue
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def files_under(root):
    found = set()
    for dirpath, _, names in os.walk(root):
        for name in names:
            found.add("/" + os.path.relpath(os.path.join(dirpath, name), root))
    return found


def example_paths(text):
    """The state paths the example configuration names."""
    paths = {}
    for key in ("queue_path", "data_path", "cert_store"):
        m = re.search(r"^\s+%s:\s*(\S+)" % key, text, re.M)
        check(m, "example names no %s" % key)
        paths[key] = m.group(1).strip("\"'")
    return paths


def install_tree(wd, prefix):
    dest = wd.join("dest" + prefix.replace("/", "-"))
    harness.make("install", DESTDIR=dest, PREFIX=prefix)

    unit_rel = prefix + "/lib/systemd/system/postern.service"
    links = [prefix + "/sbin/sendmail", prefix + "/bin/mailq"]
    want = {prefix + "/sbin/postern", "/etc/postern/server.yaml.example",
            prefix + "/share/doc/postern/README.md", unit_rel} | set(links)
    got = files_under(dest)
    check(got == want, "%s: installed %r, want %r" % (prefix, sorted(got), sorted(want)))

    binary = dest + prefix + "/sbin/postern"
    # The sendmail command: links that stay right wherever the tree is put.
    for link in links:
        target = os.readlink(dest + link)
        check(not os.path.isabs(target) and
              os.path.realpath(dest + link) == os.path.realpath(binary),
              "%s points at %r, not the installed binary" % (link, target))
    check(os.stat(binary).st_mode & 0o111 == 0o111, "binary not executable by all")
    run = subprocess.run([binary, "-h"], capture_output=True, timeout=10)
    check(run.returncode == 0 and b"path to server.yaml" in run.stderr,
          "installed binary -h: %d %r" % (run.returncode, run.stderr[:300]))

    with open(os.path.join(harness.ROOT, "server.yaml.example"), "rb") as f:
        source = f.read()
    example = dest + "/etc/postern/server.yaml.example"
    with open(example, "rb") as f:
        check(f.read() == source, "example configuration differs from the source tree's")
    check(stat.S_IMODE(os.stat(example).st_mode) == 0o644, "example mode")

    unit = unit_settings(dest + unit_rel)
    exec_start = unit.get("ExecStart", [""])[0].split()
    check(exec_start[:2] == [prefix + "/sbin/postern", "-config"],
          "%s: ExecStart %r does not run the installed binary" % (prefix, exec_start))
    config_path = exec_start[2]
    fixed = {
        "User": "postern",
        "AmbientCapabilities": "CAP_NET_BIND_SERVICE",
        "StateDirectory": "postern",
        "ProtectSystem": "strict",
        "ProtectHome": "yes",
        "PrivateTmp": "yes",
        "NoNewPrivileges": "yes",
        "KillSignal": "SIGINT",
        "WantedBy": "multi-user.target",
    }
    for key, value in fixed.items():
        check(unit.get(key) == [value], "%s=%r, want %r" % (key, unit.get(key), value))
    families = set(unit.get("RestrictAddressFamilies", [""])[0].split())
    # Netlink: the interface list that tells this host's own addresses (an
    # MX pointing back here) comes through it.
    check({"AF_INET", "AF_INET6", "AF_NETLINK"} <= families and
          families <= {"AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"},
          "RestrictAddressFamilies %r" % families)
    # Saving writes <file>.tmp beside the file and renames it: the directory
    # itself has to be writable under ProtectSystem=strict.
    writable = " ".join(unit.get("ReadWritePaths", [])).split()
    check(os.path.dirname(config_path) in writable,
          "ReadWritePaths %r misses the directory of %s" % (writable, config_path))
    check(os.path.basename(config_path) + ".example" in os.listdir(dest + "/etc/postern"),
          "the example is not installed beside %s" % config_path)

    state_dir = "/var/lib/" + unit["StateDirectory"][0]
    for key, path in example_paths(source.decode()).items():
        check(path == state_dir or path.startswith(state_dir + "/"),
              "example %s %s lies outside the service's state directory %s" % (key, path, state_dir))
    check(unit.get("WorkingDirectory") == [state_dir], "WorkingDirectory %r" % unit.get("WorkingDirectory"))
    return dest, unit_rel


def verify_unit(wd, dest, unit_rel, prefix):
    """systemd-analyze verify insists that ExecStart exists, and the staged
    binary is not at its final path: verify a copy that names the staged
    binary, otherwise unchanged."""
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("note: systemd-analyze missing, unit not verified")
        return
    with open(dest + unit_rel) as f:
        text = f.read()
    staged = text.replace("ExecStart=" + prefix + "/sbin/postern",
                          "ExecStart=" + dest + prefix + "/sbin/postern")
    check(staged != text, "ExecStart not found for rewriting")
    copy = wd.join("verify", "postern.service")
    os.makedirs(os.path.dirname(copy))
    with open(copy, "w") as f:
        f.write(staged)
    run = subprocess.run([analyze, "verify", copy], capture_output=True, timeout=60)
    check(run.returncode == 0 and not run.stderr.strip(),
          "systemd-analyze verify: %d %s" % (run.returncode, run.stderr.decode(errors="replace")))


def main():
    had_etc = os.path.exists("/etc/postern")
    with harness.Workdir() as wd:
        dest, unit_rel = install_tree(wd, "/usr/local")
        verify_unit(wd, dest, unit_rel, "/usr/local")
        install_tree(wd, "/opt/postern")
    check(had_etc or not os.path.exists("/etc/postern"), "a DESTDIR install wrote /etc/postern")
    print("ok")


if __name__ == "__main__":
    main()
