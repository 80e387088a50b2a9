# Shell helpers of the fault-matrix scripts that start no process: a matrix
# row reads several fields and places, and every process a row starts costs
# milliseconds.  Sourced.

# The values of FILE's NAME= lines, one a line, in REPLY: what
# sed -n "s/^NAME=//p" < FILE prints, as a command substitution keeps it.
field() {  # NAME FILE
    local line first=1
    REPLY=
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
        "$1="*) if [ $first = 1 ]; then REPLY=${line#"$1="} first=0; else REPLY+=$'\n'${line#"$1="}; fi ;;
        esac
    done < "$2"
    while [ "${REPLY%$'\n'}" != "$REPLY" ]; do REPLY=${REPLY%$'\n'}; done
}

# The start sector of PLACE (IMAGE:START:COUNT), in REPLY.
place_start() { REPLY=${1#*:}; REPLY=${REPLY%%:*}; }
