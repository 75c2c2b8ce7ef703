#!/usr/bin/env bash
# Checks the locking annotations (ABSL_GUARDED_BY, ABSL_EXCLUSIVE_LOCKS_REQUIRED,
# ...) of src/ and tools/ with clang's thread-safety analysis. g++ ignores the
# annotations, so without this nothing verifies them.
#
#   bash scripts/thread-safety.sh [BUILD_DIR]     # default: build
#
# Reuses the compile commands of an already configured and built tree (its
# generated protobuf headers included) and runs clang++ -fsyntax-only on each
# source, so it costs clang's front end only: no code generation, no linking.
# Exits non-zero on the first file with a thread-safety finding (all files are
# still checked and every finding is printed). TSA_JOBS (default 2) bounds the
# parallel clang processes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "$0: $BUILD/compile_commands.json is missing; configure and build $BUILD first" >&2
  exit 2
fi
CLANG=${CLANGXX:-clang++}
if ! command -v "$CLANG" >/dev/null; then
  echo "$0: $CLANG not found (scripts/install-deps.sh installs clang)" >&2
  exit 2
fi

exec python3 - "$PWD" "$BUILD/compile_commands.json" "$CLANG" "${TSA_JOBS:-2}" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys, time

root, db, clang, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
checked_dirs = (os.path.join(root, "src") + "/", os.path.join(root, "tools") + "/")
# Flags that only make sense when code is generated, or that clang does not know.
dropped = {"-o", "-c"}
dropped_prefixes = ("-O", "-g", "-W", "-fsanitize")

def clang_command(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = [clang, "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety",
           # clang 14 lacks the builtin behind libstdc++ 12's <source_location>;
           # the stand-in of the fuzzing tree provides it from older builtins.
           "-I" + os.path.join(root, "fuzz", "compat")]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in dropped:
            skip = a == "-o"
            continue
        if a.startswith(dropped_prefixes) or a == entry["file"]:
            continue
        out.append(a)
    out.append(entry["file"])
    return out

entries = [e for e in json.load(open(db)) if e["file"].startswith(checked_dirs)]
if not entries:
    sys.exit("thread-safety: no sources of src/ or tools/ in " + db)

def check(entry):
    p = subprocess.run(clang_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], p.returncode, p.stderr

start = time.monotonic()
failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, rc, err in pool.map(check, entries):
        if err:
            sys.stderr.write(err)
        if rc != 0:
            failed.append(os.path.relpath(path, root))
elapsed = time.monotonic() - start
if failed:
    print(f"thread-safety: {len(failed)} of {len(entries)} files fail the analysis "
          f"({elapsed:.0f}s): " + " ".join(failed), file=sys.stderr)
    sys.exit(1)
print(f"thread-safety: {len(entries)} files pass ({elapsed:.0f}s)")
PY
