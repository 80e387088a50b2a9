# Sourced by the script tests' helper libraries once they have checked that
# python3 is there: `python3` then runs the interpreter PATH finds, looked up
# once.  A version manager's shim in PATH would otherwise start a chain of
# processes for each of the scripts' many calls.
PYTHON=$(command python3 -c 'import sys; print(sys.executable)')
python3() { "$PYTHON" "$@"; }
