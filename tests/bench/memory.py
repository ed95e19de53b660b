"""The memory of the real process."""
from pathlib import Path

from figures import Figure
from live import diving

ROUND_S = 10
ROUNDS = 6


def memory_kib(pid):
    """Summed over the mappings. The few pages that the kernel maps for itself cannot be locked, and are left out."""
    resident = unlocked = 0
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        key, *values = line.split()
        if key == "Rss:":
            size = int(values[0])
            resident += size
        elif key == "VmFlags:" and not {"lo", "de"} & set(values):
            unlocked += size
    return resident, unlocked


def measure(build):
    with diving(build / "kelvrin-sim") as vehicle:
        sizes = []
        for _ in range(1 + ROUNDS):
            vehicle.cruise(ROUND_S - 2)
            vehicle.download_parameters(1)
            vehicle.flood(1)
            sizes.append(memory_kib(vehicle.pid))
    resident, unlocked = sizes[-1]
    yield Figure("Resident memory of kelvrin-sim", resident / 1024, 32, "MiB", 1)
    yield Figure("  of which not locked", unlocked, 0, "KiB")
    yield Figure(f"  growth in {ROUNDS * ROUND_S} s", resident - sizes[0][0], 0, "KiB")
