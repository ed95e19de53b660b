"""The real process loads a module from its module folder, skips a broken one, and calls all five hooks."""
import re
import shutil
import sys
import tempfile
from pathlib import Path

from harness import GroundStation, Simulator

# The vehicle floats level and heads north.
EXPECTED = [
    rb"dlopen\(\S+/broken\.so\) -> \S",
    rb"QX_Module: Loaded 5 hooks from \S+/good\.so",
    rb"(?s)good\.so: setup_start \d+.*good\.so: gyro_sample 1 0 .*good\.so: setup_complete \d+",
    rb"good\.so: accel_sample 2 0 -10 0",
    rb"good\.so: AHRS_update 3 1\.0 -10",
]


def main(program, module):
    with tempfile.TemporaryDirectory() as folder:
        modules = Path(folder, "modules")
        modules.mkdir()
        shutil.copy(module, modules / "good.so")
        (modules / "broken.so").write_text("not a shared object")
        for path in (modules, modules / "good.so", modules / "broken.so"):
            path.chmod(0o755)  # under a umask of 002 others could change them, and nothing would be loaded

        with Simulator(program, folder) as simulator:
            gcs = GroundStation(simulator.link_port)
            for pattern in EXPECTED:
                gcs.wait_until(f"it prints {pattern}", lambda: re.search(pattern, simulator.console()))
            assert simulator.terminate() == 0
    print("The module heard all five hooks.")


if __name__ == "__main__":
    main(*sys.argv[1:])
