#include "tests/support/runsc_standin.h"

#include <sys/stat.h>

#include <fstream>

namespace rarada::testing {
namespace {

constexpr char kScript[] = R"py(#!/usr/bin/python3
"""For tests only: stands in for runsc where the browser runner starts it.

It records every call and plays the sandbox's side of a run on the host:
it reads the bundle the runner wrote, takes the check's variables from
env.sock, opens CONNECT tunnels through egress.sock, writes "result.json"
and artifacts into the work directory and ends with the exit status the
plan names. The plan is a JSON object on a line of the check's script that
starts with "// plan: ", so a test steers each run through the script it
sends. Without a plan the run passes with one step.

Records go to the directory in RARADA_RUNSC_LOG: "calls.jsonl" (one object
per call) and, per run, "<run id>.json". "list" prints the words of
"<log>/list"; "delete" exits with "<log>/delete-exit" (0 when absent) and
writes "<log>/delete-stderr" to standard error.
"""
import json
import os
import socket
import stat
import subprocess
import sys
import time

LOG = os.environ.get("RARADA_RUNSC_LOG", "")


def record(name, value):
    if not LOG:
        return
    with open(os.path.join(LOG, name), "a") as f:
        f.write(json.dumps(value) + "\n")


def read_log_file(name, default=""):
    try:
        with open(os.path.join(LOG, name)) as f:
            return f.read()
    except OSError:
        return default


def parse(argv):
    """Global flags, then the subcommand and its arguments."""
    flags = {}
    i = 0
    while i < len(argv) and argv[i].startswith("--"):
        arg = argv[i]
        if "=" in arg:
            key, value = arg[2:].split("=", 1)
            flags[key] = value
        elif arg == "--root":
            flags["root"] = argv[i + 1]
            i += 1
        else:
            flags[arg[2:]] = True
        i += 1
    return flags, argv[i:]


def plan_of(work):
    try:
        with open(os.path.join(work, "tests", "check.spec.ts")) as f:
            for line in f:
                if line.startswith("// plan: "):
                    return json.loads(line[len("// plan: "):])
    except OSError:
        pass
    return {}


def take_env(work):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(work, "env.sock"))
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode()


def connect(work, target):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(os.path.join(work, "egress.sock"))
    s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    head = b""
    while b"\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    s.close()
    return head.split(b"\r\n", 1)[0].decode(errors="replace")


def describe(work):
    """What the host left in the work directory before the sandbox ran."""
    files = {}
    for dirpath, dirnames, filenames in os.walk(work):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            files[os.path.relpath(path, work)] = {
                "mode": "%o" % stat.S_IMODE(st.st_mode),
                "uid": st.st_uid,
                "gid": st.st_gid,
                "kind": "socket" if stat.S_ISSOCK(st.st_mode) else "dir" if stat.S_ISDIR(st.st_mode) else "file",
            }
    return files


def write_artifacts(work, artifacts):
    folder = os.path.join(work, "artifacts")
    os.makedirs(folder, exist_ok=True)
    for name, spec in artifacts.items():
        path = os.path.join(folder, name)
        if isinstance(spec, int):
            with open(path, "wb") as f:
                f.truncate(spec)
        elif isinstance(spec, dict) and "link" in spec:
            os.symlink(spec["link"], path)
        else:
            with open(path, "w") as f:
                f.write(spec)


def write_result(work, result):
    path = os.path.join(work, "result.json")
    if result is None:
        return
    if isinstance(result, dict) and "raw" in result:
        with open(path, "w") as f:
            f.write(result["raw"])
    elif isinstance(result, dict) and "link" in result:
        os.symlink(result["link"], path)
    else:
        with open(path + ".tmp", "w") as f:
            json.dump(result, f)
        os.rename(path + ".tmp", path)


DEFAULT_RESULT = {"final": True, "outcome": "up", "steps": [{"name": "open", "status": "up", "ms": 12}],
                  "total_ms": 20}


def run(flags, args):
    bundle = args[args.index("--bundle") + 1]
    run_id = args[-1]
    with open(os.path.join(bundle, "config.json")) as f:
        spec = json.load(f)
    work = [m["source"] for m in spec["mounts"] if m["destination"] == "/work"][0]
    plan = plan_of(work)
    seen = {"flags": flags, "args": args, "spec": spec, "files": describe(work)}
    if plan.get("env", True):
        seen["env"] = take_env(work)
        try:
            take_env(work)
            seen["env_again"] = "served twice"
        except OSError as e:
            seen["env_again"] = type(e).__name__
    seen["connect"] = [connect(work, target) for target in plan.get("connect", [])]
    write_artifacts(work, plan.get("artifacts", {}))
    write_result(work, plan.get("result", DEFAULT_RESULT))
    # Last, so a test that sees the record knows the sandbox's files are in.
    record(run_id + ".json", seen)
    if "stderr" in plan:
        sys.stderr.write(plan["stderr"])
        sys.stderr.flush()
    if plan.get("hang"):
        # A child that outlives any deadline; the runner must kill the group.
        subprocess.Popen(["sleep", "3600"])
        time.sleep(3600)
    return plan.get("exit", 0)


def main():
    flags, args = parse(sys.argv[1:])
    record("calls.jsonl", sys.argv[1:])
    if not args:
        return 2
    if args[0] == "run":
        return run(flags, args)
    if args[:2] == ["help", "platforms"]:
        sys.stdout.write("ptrace\nsystrap\n")
        return 0
    if args[0] == "list":
        sys.stdout.write(read_log_file("list"))
        return 0
    if args[0] == "delete":
        sys.stderr.write(read_log_file("delete-stderr"))
        return int(read_log_file("delete-exit", "0") or 0)
    return 2


if __name__ == "__main__":
    sys.exit(main())
)py";

}  // namespace

std::string WriteRunscStandin(const std::string& dir) {
  const std::string path = dir + "/runsc";
  std::ofstream(path) << kScript;
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace rarada::testing
