#!/usr/bin/env bash
# The manual page renders without a warning and documents every subcommand
# that the program's usage text lists, and the flags of connect.
# Usage: manual_test.sh MANUAL_PAGE PROGRAM
set -u
page=$1 program=$2
passed=0 failed=0
fail() {
    failed=$((failed + 1))
    echo "FAIL: $*"
}

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then fail "man --warnings: $warnings"; else passed=$((passed + 1)); fi

# The usage text goes to standard error with status 2.
subcommands=$("$program" 2>&1 | sed -n 's/^  tessik-backup \([a-z-]*\).*/\1/p')
[[ -n $subcommands ]] || fail "no subcommands in the usage text of $program"
# The sections that describe them, without the synopsis.
described=$(sed -n '/^\.SH OPDRACHTEN/,/^\.SH CONFIGURATIE/p' "$page")
for sub in $subcommands --url --key --on-conflict --config; do
    # An entry of its own: .B name, .BI "name ..." or .BR name ", " ...
    pattern=${sub//-/'\\?-'} # roff writes a minus as \- or -
    if grep -Eq "^\.(B|BI|BR) \"?$pattern( |\"|$)" <<<"$described"; then
        passed=$((passed + 1))
    else
        fail "no entry for $sub"
    fi
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
