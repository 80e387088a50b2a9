#!/usr/bin/env python3
"""The installation's hives after the launcher's deactivation against their
copies from before its activation (hivexregedit and hivexget as readers).

   compare_hives.py BEFORE_DIR AFTER_DIR   (each holding SYSTEM and SOFTWARE)

Every key and value of before must be there unchanged after, and nothing
else may be added, with one exception: the snapshot driver's
"UnmovableFiles" list, which the activation creates, may stay behind
provided it names no launcher image.  BootExecute must carry no entry of
the re-activation program.  Prints each difference; exit 1 when any."""
import subprocess
import sys

SNAPSHOT_KEY = "\\ControlSet001\\Services\\frzman"
SESSION_KEY = "\\ControlSet001\\Control\\Session Manager"


def export(hive):
    """{key: {value line}} of the whole hive."""
    text = subprocess.run(["hivexregedit", "--export", "--prefix", "", hive, "\\"], check=True,
                          capture_output=True, text=True).stdout
    keys, key, pending = {}, None, ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\") and not line.startswith("["):
            pending = line[:-1]
            continue
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1]
            keys.setdefault(key, set())
        elif line and key is not None and not line.startswith("Windows Registry"):
            keys[key].add(line)
    return keys


def multi(hive, key, value):
    run = subprocess.run(["hivexget", hive, key, value], capture_output=True, text=True)
    return [entry for entry in run.stdout.splitlines() if entry] if run.returncode == 0 else []


def main():
    before_dir, after_dir = sys.argv[1], sys.argv[2]
    problems = []
    for name in ("SYSTEM", "SOFTWARE"):
        before, after = export(f"{before_dir}/{name}"), export(f"{after_dir}/{name}")
        for key in sorted(set(before) | set(after)):
            lines_before, lines_after = before.get(key), after.get(key)
            if lines_before is None:
                problems.append(f"{name}: key {key} added")
                continue
            if lines_after is None:
                problems.append(f"{name}: key {key} removed")
                continue
            extra = lines_after - lines_before
            if name == "SYSTEM" and key.endswith(SNAPSHOT_KEY):
                extra = {line for line in extra if not line.startswith('"UnmovableFiles"=')}
            for line in sorted(lines_before - lines_after):
                problems.append(f"{name}: {key}: {line.split('=')[0]} changed or removed")
            for line in sorted(extra):
                problems.append(f"{name}: {key}: {line.split('=')[0]} added or changed")
    system = f"{after_dir}/SYSTEM"
    for entry in multi(system, SESSION_KEY, "BootExecute"):
        if entry.lower().startswith("auto_reactivate"):
            problems.append(f"SYSTEM: BootExecute still holds {entry!r}")
    for entry in multi(system, SNAPSHOT_KEY, "UnmovableFiles"):
        if entry.lower().endswith("\\btwk.bin"):
            problems.append(f"SYSTEM: UnmovableFiles still holds {entry!r}")
    for problem in problems:
        print("    " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
