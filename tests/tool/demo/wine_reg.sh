# Wine's reg for the demonstration scripts, sourced: needs $wine (the wine64
# loader) and $wreg_out (a file for reg's words).

# wreg ARGS: Wine's reg with ARGS, its words left in $wreg_out.  A reg that
# answered (success, or its own "reg: ..." refusal such as a missing key)
# gives its status, and one that said it succeeded succeeded, whatever Wine's
# exit after it gave; a start-up that died before reg ran (Wine under load)
# is tried again, twice at most.
wreg() {
    local out rc try
    for try in 1 2 3; do
        # Into a file: a pipe would wait for the wineserver it starts.
        "$wine" reg "$@" > "$wreg_out" 2>&1; rc=$?
        [ $rc -eq 0 ] && return 0
        out=$(cat "$wreg_out")
        case $out in
            # Done, and Wine fell over on its way out (the loader's
            # assertion in _dl_fini): the change is made.
            "reg: The operation completed successfully"*) return 0 ;;
            *"reg: "*) return $rc ;;
        esac
        echo "wine reg $* gave $rc without an answer (try $try): $out" >&2
    done
    return $rc
}

# msi_local_package PACKED-CODE: the cached package the installer recorded
# for the product.  A record that cannot be read or holds no package path
# fails, saying so: an item list written on would name no file.
msi_local_package() {
    local key path
    key="HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\$1\\InstallProperties"
    if ! wreg query "$key" /v LocalPackage /reg:64; then
        echo "the installer's record of $1 could not be read: $(cat "$wreg_out")" >&2
        return 1
    fi
    path=$(tr -d '\r' < "$wreg_out" | awk -F'    ' '/LocalPackage/ {print $4}')
    if [ -z "$path" ]; then
        echo "the installer's record of $1 names no package: $(cat "$wreg_out")" >&2
        return 1
    fi
    echo "$path"
}
