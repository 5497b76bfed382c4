#!/bin/sh
# The settings of the server's configuration file, one record per parameter: the name and
# the value as two fields (separated by the byte 0x02), each record ended by the byte 0x01.
# The server installation reaches the question as __INFORMIXDIR (INFORMIXDIR itself names
# the client installation here); ONCONFIG names the file in its etc directory.
dir="${__INFORMIXDIR:-$INFORMIXDIR}"
file="$dir/etc/${ONCONFIG:-onconfig}"
if [ -z "$dir" ] || [ ! -r "$file" ]; then
    echo "configuration file not readable: $file" >&2
    exit 1
fi
while read -r name value; do
    case "$name" in
        ''|'#'*) continue ;;
    esac
    printf '%s\002%s\001' "$name" "$value"
done < "$file"
