#!/usr/bin/env bash
# The bash completion of tessik-backup, run in bash as bash-completion runs
# it, for a few command lines. The archive names come from a stand-in for
# `tessik-backup list` that answers, fails, or hangs.
# Usage: completion_test.sh COMPLETION_FILE
set -u
source /usr/share/bash-completion/bash_completion
source "$1"

stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
cat >"$stubs/answers" <<'EOF'
#!/bin/sh
echo "$*" >"$(dirname "$0")/args"
[ "$1" = list ] || exit 2
cat <<'JSON'
{
  "archives": [
    {
      "name": "tessik-20261215-020000.tar.gz",
      "created_at": "2026-12-15T02:00:00Z",
      "size": 2048
    },
    {
      "name": "tessik-20261214-020000.tar.gz",
      "created_at": "2026-12-14T02:00:00Z",
      "size": 1024
    }
  ]
}

JSON
EOF
printf '#!/bin/sh\necho "tessik-backup: admin.token lezen: permission denied" >&2\nexit 1\n' \
    >"$stubs/fails"
printf '#!/bin/sh\nexec sleep 600\n' >"$stubs/hangs"
chmod +x "$stubs"/*
_tessik_backup_list_timeout=0.2
# Only bash's own completion may change the options of a completion.
compopt() { :; }

passed=0 failed=0
# check WANT WORD... : completes the last word of the line and compares the
# sorted candidates, joined by blanks, with WANT.
check() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tessik_backup "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' ')
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: '$*': want '$want', got '$got'"
    fi
}

check 'serve set status sync' tessik-backup s
check 'rollback' tessik-backup ro
check '--version' tessik-backup --v
check '--config --help --key --on-conflict --url' tessik-backup connect --
check 'wipe' tessik-backup connect --url https://t.example --on-conflict w
check '--config --help' tessik-backup status -
check 'rate_limit_kib= retention_days=' tessik-backup set r
check 'min_free_mb= min_sync_interval=' tessik-backup set retention_days=14 mi
check '' tessik-backup version ''
check '' tessik-backup frobnicate ''

# Archive names from the service, with the --config of the line.
check 'tessik-20261214-020000.tar.gz tessik-20261215-020000.tar.gz' "$stubs/answers" rollback ''
check 'tessik-20261214-020000.tar.gz' "$stubs/answers" delete --config /etc/x.yml tessik-20261214
if [[ $(cat "$stubs/args") == 'list --config /etc/x.yml' ]]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAIL: list was called with '$(cat "$stubs/args")'"
fi
check '' "$stubs/answers" delete tessik-20261215-020000.tar.gz ''  # one name only
# Silent when the service refuses or does not answer in time.
check '' "$stubs/fails" rollback ''
check '' "$stubs/hangs" delete ''

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
