#!/usr/bin/env python3
"""The tools that the pages tell a user to run, as that user meets them: tools.py [CASE]

Each answers -h and --help with its usage and does nothing else, refuses an argument that it does not know with its
usage and status 2, and tools/test, tools/sim, tools/format and .ci/run run as many jobs at a time as KELVRIN_JOBS
says; tools/setup waits for another package manager. They run in a copy of the tree, where every program that builds,
tests or installs is a stand-in that only notes its call.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import harness  # for the way it ends at a signal, Ctrl-C among them, as the other scripts do

ROOT = Path(__file__).resolve().parents[2]
COPIED = ["tools", "tests/e2e", "tests/bench", "tests/faults", ".ci", "sim/defaults.parm"]
STAND_INS = ["apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja", "run-clang-tidy", "clang-format", "git"]
STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >>"$STAND_IN_CALLS"
[ "$(basename "$0")" != dpkg-query ] || printf installed
"""
PATIENCE_S = 30

# Each tool, how a page tells the user to run it, and the variables that its usage must name
TOOLS = [
    (["tools/setup"], ["XDG_CACHE_HOME"]),
    (["tools/sim"], ["KELVRIN_SIM_PORT", "KELVRIN_SIM_PROGRAM", "KELVRIN_SIM_STATE", "KELVRIN_JOBS"]),
    (["tools/test"], ["KELVRIN_JOBS", "KELVRIN_TEST_PORTS"]),
    (["tools/format"], ["KELVRIN_JOBS"]),
    (["tools/bench"], []),
    (["tools/fuzz"], []),
    (["tools/faults"], ["KELVRIN_JOBS", "KELVRIN_TEST_PORTS"]),
    (["tools/tidy"], []),
    (["bash", ".ci/run"], ["KELVRIN_JOBS"]),
    (["tests/bench/bench.py"], ["KELVRIN_TEST_PORTS"]),
    (["tests/e2e/first_dive.py"], ["KELVRIN_EMULATOR", "KELVRIN_TEST_PORTS"]),
    (["tests/e2e/kills.py"], ["KELVRIN_EMULATOR", "KELVRIN_TEST_PORTS"]),
    (["tests/e2e/busy_dive.py"], ["KELVRIN_EMULATOR", "KELVRIN_TEST_PORTS"]),
]
# Command lines that these tools do not take, and what the refusal names
REFUSED = [
    (["tools/sim", "--frobnicate"], "--frobnicate"),
    (["tools/sim", "-C", "udp:127.0.0.1:14550", "-S"], "-S"),
    (["tools/sim", "-s"], "-s"),
    (["env", "KELVRIN_SIM_PORT=65536", "tools/sim"], "65536"),
    (["tests/bench/bench.py", "build/release", "--frobnicate"], "--frobnicate"),
    (["tests/bench/bench.py", "--ports", "30000-40000", "build/release"], "ephemeral"),
    (["tests/e2e/first_dive.py", "build/release/kelvrin-sim", "again"], "again"),
    (["tests/e2e/kills.py", "build/release/kelvrin-sim", "three"], "three"),
    (["tests/e2e/kills.py", "--ports", "24000", "build/release/kelvrin-sim"], "24000"),
    (["tests/e2e/busy_dive.py", "-x", "build/tsan/kelvrin-sim"], "-x"),
    (["tests/e2e/first_dive.py"], "build/release/kelvrin-sim"),
    (["tests/e2e/kills.py", "build/asan/kelvrin-sim"], "build/asan/kelvrin-sim"),
    (["tests/e2e/busy_dive.py", "build/tsan/kelvrin-sim"], "build/tsan/kelvrin-sim"),
    (["bash", ".ci/run", "--bogus"], "--bogus"),
    (["bash", ".ci/run", "stray"], "stray"),
    (["tools/format", "--bogus"], "--bogus"),
    (["tools/format", "stray"], "stray"),
    (["tools/setup", "--bogus"], "--bogus"),
    (["tools/setup", "stray"], "stray"),
    (["tools/setup", "--all", "stray"], "stray"),
    (["tools/bench", "--bogus"], "--bogus"),
    (["tools/bench", "bogus"], "bogus"),
    (["tools/bench", "counts", "-x"], "-x"),
    (["tools/tidy", "--bogus"], "--bogus"),
    (["tools/tidy", "-x"], "-x"),
    (["tools/tidy", "-j"], "-j"),
    (["tools/tidy", "-j", "many"], "many"),
    (["tools/tidy", "core", "-fix"], "-fix"),
    (["tools/faults", "--bogus"], "--bogus"),
    (["tools/faults", "-j", "0"], "-j"),
    (["tools/faults", "no_such_case"], "no_such_case"),
    (["tools/faults", "-l", "stall"], "stall"),
    (["tools/fuzz", "--bogus"], "--bogus"),
    (["tools/fuzz", "-x"], "-x"),
    (["tools/fuzz", "-t"], "-t"),
    (["tools/fuzz", "-t", "long"], "long"),
    (["tools/fuzz", "-j", "0"], "-j"),
    (["tools/fuzz", "-j", "many"], "many"),
    (["tools/fuzz", "-l", "ftp"], "ftp"),
    (["tools/fuzz", "ftp", "-l"], "-l"),
    (["tools/fuzz", "-r", "no-finding"], "no-finding"),
    (["tools/fuzz", "ftp:soon"], "ftp:soon"),
]

# The fuzzing program, which lists its targets when it is given none
FUZZ_STAND_IN = """#!/bin/sh
echo "kelvrin-fuzz FUZZ_TARGET=${FUZZ_TARGET-} $*" >>"$STAND_IN_CALLS"
[ -n "${FUZZ_TARGET-}" ] || printf 'link_bytes\\nftp\\n'
"""


class Copy:
    """The tree's tools and scripts in a folder of their own, with stand-ins first on the path."""

    def __init__(self, folder):
        self.root = Path(folder, "kelvrin")
        for part in COPIED:
            copy = shutil.copytree if Path(ROOT, part).is_dir() else shutil.copy2
            Path(self.root, part).parent.mkdir(parents=True, exist_ok=True)
            copy(Path(ROOT, part), Path(self.root, part))
        self._stand_ins = Path(folder, "stand-ins")
        self._stand_ins.mkdir()
        for name in STAND_INS:
            Path(self._stand_ins, name).write_text(STAND_IN)
            Path(self._stand_ins, name).chmod(0o755)
        self.calls = Path(folder, "calls")
        self.home = Path(folder, "home")
        self.home.mkdir()

    def run(self, command, **variables):
        environment = {key: value for key, value in os.environ.items() if not key.startswith("KELVRIN_")}
        environment |= {"PATH": f"{self._stand_ins}:{os.environ['PATH']}", "STAND_IN_CALLS": str(self.calls),
                        "HOME": str(self.home), "XDG_CACHE_HOME": str(Path(self.home, ".cache")),
                        "PYTHONDONTWRITEBYTECODE": "1"} | variables
        return subprocess.run(command, cwd=self.root, env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=PATIENCE_S)

    def called(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def snapshot(self):
        """Every file and folder under the copy and the home, with its size and time of change."""
        return {path: (path.stat().st_size, path.stat().st_mtime_ns)
                for top in (self.root, self.home) for path in [top, *top.rglob("*")]}


def usage():
    with tempfile.TemporaryDirectory() as folder:
        copy = Copy(folder)
        before = copy.snapshot()
        for command, variables in TOOLS:
            for option in ("-h", "--help"):
                done = copy.run([*command, option])
                said = f"{' '.join(command)} {option}: {done.stdout[-2000:]}{done.stderr[-2000:]}"
                assert done.returncode == 0, said
                assert done.stdout.lower().startswith("usage:"), said
                assert Path(command[-1]).name in done.stdout.partition("\n")[0], said
                for variable in variables:
                    assert variable in done.stdout, f"{variable} is not in the usage of {said}"
                assert not copy.called(), f"{' '.join(command)} {option} ran {copy.called()}"
                assert copy.snapshot() == before, f"{' '.join(command)} {option} changed the tree or the home"


def refusals():
    """Each says what it does not take, with its usage, on standard error, and ends with status 2 before it installs,
    builds or runs anything."""
    with tempfile.TemporaryDirectory() as folder:
        copy = Copy(folder)
        before = copy.snapshot()
        for command, named in REFUSED:
            done = copy.run(command)
            said = f"{' '.join(command)}: {done.stdout[-2000:]}{done.stderr[-2000:]}"
            assert done.returncode == 2, said
            assert "usage:" in done.stderr.lower() and named in done.stderr and not done.stdout, said
            assert not copy.called(), f"{' '.join(command)} ran {copy.called()}"
            assert copy.snapshot() == before, f"{' '.join(command)} changed the tree or the home"

        fuzz = Path(copy.root, "build/fuzz/kelvrin-fuzz")
        fuzz.parent.mkdir(parents=True)
        fuzz.write_text(FUZZ_STAND_IN)
        fuzz.chmod(0o755)
        # Only the program knows its targets' names: a wrong one is refused once it is built, and before it runs.
        done = copy.run(["tools/fuzz", "-t", "1", "ftp", "bogus:5"])
        said = f"{done.stdout[-2000:]}{done.stderr[-2000:]}"
        assert done.returncode == 2 and "Usage: tools/fuzz" in done.stderr and "'bogus'" in done.stderr, said
        assert "kelvrin-fuzz FUZZ_TARGET= " in copy.called(), copy.called()
        assert not [call for call in copy.called() if call.startswith("kelvrin-fuzz FUZZ_TARGET=ftp")], copy.called()
        assert not Path(copy.root, "build/fuzz/corpus").exists()

        # What they do take still gets through.
        accepted = [
            (["tools/setup", "--all"], "dpkg-query -W -f=${db:Status-Status} clang-tidy"),
            (["tools/bench", "counts", "timing"], "cmake --build --preset release --target bench-counted bench-timed "
                                                  "kelvrin-sim"),
            (["tools/tidy", "-j", "2", "core"], "cmake --preset release --log-level=WARNING"),
            (["tools/fuzz", "-t", "1", "-j", "1", "ftp:2"], "kelvrin-fuzz FUZZ_TARGET=ftp"),
        ]
        for command, call in accepted:
            copy.calls.unlink(missing_ok=True)
            done = copy.run(command)
            assert any(made.startswith(call) for made in copy.called()), (command, copy.called(), done.stderr[-2000:])


# run-clang-tidy as it is heard with -quiet: each command that it runs, clang-tidy's count of the warnings that it left
# unshown, a finding, and a file that failed to compile
TIDY_STAND_IN = """#!/bin/sh
echo "run-clang-tidy $*" >>"$STAND_IN_CALLS"
echo "clang-tidy-14 --use-color -extra-arg=-Wno-unknown-warning-option -p=build/tidy -quiet $PWD/core/a.cpp"
echo "7181 warnings generated." >&2
echo "clang-tidy-14 --use-color -extra-arg=-Wno-unknown-warning-option -p=build/tidy -quiet $PWD/core/b.cpp"
echo "$PWD/core/b.cpp:3:5: warning: a fault [bugprone-fault]"
echo "1 warning generated." >&2
echo "3 warnings and 1 error generated." >&2
echo "Error while processing $PWD/core/c.cpp." >&2
exit 1
"""


def tidy():
    """tools/tidy passes over what is no finding, keeps every finding and error, and ends as run-clang-tidy does."""
    with tempfile.TemporaryDirectory() as folder:
        copy = Copy(folder)
        Path(folder, "stand-ins", "run-clang-tidy").write_text(TIDY_STAND_IN)
        Path(copy.root, "build/release").mkdir(parents=True)
        Path(copy.root, "build/release/compile_commands.json").write_text("[]")
        done = copy.run(["tools/tidy", "-j", "2", "core/", "sensors/", "--", "-fix"])
        assert done.returncode == 1, done.stderr
        # Before it, tools/setup says that it fetches Lua's sources, which this home lacks.
        assert done.stdout.endswith(f"\n{copy.root}/core/b.cpp:3:5: warning: a fault [bugprone-fault]\n"), done.stdout
        assert "-p=build/tidy" not in done.stdout, done.stdout
        assert done.stderr.endswith(f"3 warnings and 1 error generated.\nError while processing {copy.root}/core/c.cpp.\n"), \
            done.stderr
        assert "warnings generated" not in done.stderr and "warning generated" not in done.stderr, done.stderr
        assert "run-clang-tidy -p build/tidy -j 2 -quiet -extra-arg=-Wno-unknown-warning-option core/ sensors/ -fix" \
            in copy.called(), copy.called()


def jobs():
    """KELVRIN_JOBS reaches the builds and CTest; without it their parallelism is what it always was."""
    with tempfile.TemporaryDirectory() as folder:
        copy = Copy(folder)
        nproc = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
        cases = [
            ({"KELVRIN_JOBS": "3"}, "cmake --build --preset release -j 3", "ctest --preset release -j 3 -R Leak"),
            ({}, "cmake --build --preset release", f"ctest --preset release -j {nproc} -R Leak"),
        ]
        for variables, build, test in cases:
            copy.calls.unlink(missing_ok=True)
            done = copy.run(["tools/test", "-R", "Leak"], **variables)
            assert done.returncode == 0, done.stderr
            called = copy.called()
            assert build in called and test in called, (variables, called)

            copy.calls.unlink(missing_ok=True)
            done = copy.run(["bash", ".ci/run"], **variables)
            assert done.returncode == 0, done.stderr
            called = copy.called()
            jobs = variables.get("KELVRIN_JOBS", nproc)
            builds = [call for call in called if call.startswith("cmake --build")]
            tests = [call for call in called if call.startswith("ctest")]
            assert builds and tests, called
            assert all((f" -j {jobs}" in call) == bool(variables) for call in builds), (variables, builds)
            assert all(f" -j {jobs}" in call for call in tests), (variables, tests)

            copy.calls.unlink(missing_ok=True)
            copy.run(["tools/sim"], **variables)
            assert [call for call in copy.called() if call.startswith("cmake --build")] == \
                [build + " --target kelvrin-sim"], (variables, copy.called())

            copy.calls.unlink(missing_ok=True)
            done = copy.run(["tools/format"], **variables)
            assert done.returncode == 0, done.stderr
            assert any(call.startswith("clang-format --dry-run --Werror") for call in copy.called()), copy.called()

        # CTest runs in tools/test's place, so that a signal to it, as from a cancelled job, reaches CTest and its tests.
        ctest = Path(folder, "stand-ins", "ctest")
        ctest.write_text('#!/bin/sh\necho "ctest under $PPID" >>"$STAND_IN_CALLS"\n')
        copy.calls.unlink(missing_ok=True)
        assert copy.run(["tools/test"]).returncode == 0
        assert f"ctest under {os.getpid()}" in copy.called(), copy.called()
        ctest.write_text(STAND_IN)

        for wrong in ("0", "three", "-3"):
            for tool in (["tools/test"], ["bash", ".ci/run"], ["tools/sim"], ["tools/format"]):
                copy.calls.unlink(missing_ok=True)
                done = copy.run(tool, KELVRIN_JOBS=wrong)
                assert done.returncode == 2 and "KELVRIN_JOBS" in done.stderr, (tool, wrong, done.stderr)
                assert not copy.called(), (tool, wrong, copy.called())


# apt-get while another package manager holds the database for its first `held` calls, then as `then` says
APT_STAND_IN = """#!/bin/sh
echo "apt-get $*" >>"$STAND_IN_CALLS"
calls=$(grep -c '^apt-get' "$STAND_IN_CALLS")
if [ "$calls" -le {held} ]; then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
    exit 100
fi
{then}
"""


def setup_waits():
    """tools/setup waits for another package manager to let go of the package database, and says so once; any other
    failure of apt-get ends it at once."""
    with tempfile.TemporaryDirectory() as folder:
        copy = Copy(folder)
        stand_ins = Path(folder, "stand-ins")
        Path(stand_ins, "dpkg-query").write_text('#!/bin/sh\nprintf not-installed\n')
        Path(stand_ins, "sudo").write_text('#!/bin/sh\nexec "$@"\n')
        apt_get = Path(stand_ins, "apt-get")
        cases = [
            (2, "exit 0", 0, 1),
            (0, "echo 'E: Unable to locate package g++' >&2; exit 100", 100, 0),
        ]
        for held, then, status, waits in cases:
            apt_get.write_text(APT_STAND_IN.format(held=held, then=then))
            copy.calls.unlink(missing_ok=True)
            done = copy.run(["tools/setup"])
            said = (held, then, done.stdout[-2000:], done.stderr[-2000:])
            assert done.returncode == status, said
            assert done.stdout.count("Waiting for another package manager") == waits, said
            calls = [call for call in copy.called() if call.startswith("apt-get")]
            if status == 0:
                assert calls[:held + 1] == ["apt-get update -qq"] * (held + 1), calls
                assert calls[held + 1].startswith("apt-get install -y -qq --no-install-recommends g++"), calls
                assert "Could not get lock" not in done.stderr, said
            else:
                assert calls == ["apt-get update -qq"], calls
                assert "Unable to locate package" in done.stderr, said


if __name__ == "__main__":
    cases = {case.__name__: case for case in (usage, refusals, tidy, jobs, setup_waits)}
    for name in sys.argv[1:] or cases:
        cases[name]()
