# Sourced by the script tests' helper libraries: `python3` then runs the
# interpreter PATH finds, looked up once.  A version manager's shim in PATH
# would otherwise start a chain of processes for each of the scripts' many
# calls.  Without python3 nothing changes (the caller's tool check reports it).
if PYTHON=$(command python3 -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -n "$PYTHON" ]; then
    python3() { "$PYTHON" "$@"; }
fi
