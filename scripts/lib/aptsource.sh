# The Debian archive this machine's apt already uses (sourced). The scripts
# that fetch a source package or make a root for another Debian release take
# it from here, so no mirror is named in the repository.

# Prints the URI of the first "deb" entry for the main archive: the one whose
# suite is the machine's own release (bookworm), not -updates or -security.
# Reads /etc/apt/sources.list.d/*.sources (deb822), then *.list and
# /etc/apt/sources.list (one-line form).
debian_mirror() {
    local release uri
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    uri=$(
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            # Stanzas are separated by blank lines; take Types, URIs, Suites.
            awk -v release="$release" '
                function flush() {
                    if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " release " ") && uris != "")
                        { split(uris, u, " "); print u[1]; found = 1; exit }
                    types = ""; uris = ""; suites = ""
                }
                /^[[:space:]]*#/ { next }
                /^[[:space:]]*$/ { flush(); next }
                tolower($1) == "types:" { $1 = ""; types = $0 }
                tolower($1) == "uris:" { $1 = ""; uris = $0 }
                tolower($1) == "suites:" { $1 = ""; suites = $0 }
                END { if (!found) flush() }' "$f"
        done
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            # deb [options] URI SUITE COMPONENTS...
            sed -E 's/\[[^]]*\]//' "$f" | awk -v release="$release" \
                '$1 == "deb" && $3 == release { print $2; exit }'
        done | head -n1
    )
    uri=$(head -n1 <<< "$uri")
    if [ -z "$uri" ]; then
        echo "no Debian archive for $release in /etc/apt/sources.list(.d)" >&2
        return 1
    fi
    echo "${uri%/}"
}
