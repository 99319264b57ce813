"""What the benchmarks say of the machine they ran on: the processor, the
CPUs this process could use (taskset narrows them) beside the machine's,
and the system."""
import os
import platform
from pathlib import Path


def usable_cpus():
    return f"{len(os.sched_getaffinity(0))} of the machine's {os.cpu_count()} CPUs usable"


def machine():
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{model}, {usable_cpus()}, {platform.system()} {platform.release()}"
