# bash completion for tessik-backup                        -*- shell-script -*-

# Seconds that `tessik-backup list` may take before the archive names are
# given up; completion must never hang on a service that does not answer.
_tessik_backup_list_timeout=1

# The archive names of the running service, one a line; nothing when it does
# not answer in time, is not running, or the caller may not read its token.
# Arguments: the command as typed, then the --config flag and its value.
_tessik_backup_archives()
{
    local out
    out=$(timeout "$_tessik_backup_list_timeout" "$1" list "${@:2}" </dev/null 2>/dev/null) ||
        return 0
    printf '%s\n' "$out" | sed -n 's/^[[:space:]]*"name":[[:space:]]*"\(tessik-[^"]*\)".*/\1/p'
}

_tessik_backup()
{
    local cur prev words cword split
    _init_completion -s || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'serve connect status list archive sync prune
            config set delete rollback disconnect actions token example-config
            version --version' -- "$cur"))
        return
    fi

    case $prev in
        --config | -config)
            _filedir '@(yml|yaml)'
            return
            ;;
        --on-conflict | -on-conflict)
            COMPREPLY=($(compgen -W 'wipe restore' -- "$cur"))
            return
            ;;
        --url | -url | --key | -key)
            return
            ;;
    esac
    $split && return

    local sub=${words[1]} flags='--config --help'
    case $sub in
        connect) flags='--config --url --key --on-conflict --help' ;;
        serve | status | list | archive | sync | prune | config | set | delete | \
            rollback | disconnect | actions | token) ;;
        *) return ;;
    esac

    # Flags are read only up to the first word that is not one.
    local i config=()
    for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
            --config | -config)
                config=(--config "${words[i + 1]-}")
                i=$((i + 1))
                ;;
            --config=* | -config=*) config=("${words[i]}") ;;
            --url | -url | --key | -key | --on-conflict | -on-conflict) i=$((i + 1)) ;;
            -*) ;;
            *) [[ $sub == set ]] || return ;;
        esac
    done

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
        return
    fi
    case $sub in
        set)
            COMPREPLY=($(compgen -W 'public_url= archive_interval= retention_days=
                min_free_mb= rate_limit_kib= full_sync_interval= min_sync_interval=
                listen=' -- "$cur"))
            compopt -o nospace
            ;;
        delete | rollback)
            COMPREPLY=($(compgen -W "$(_tessik_backup_archives "${words[0]}" "${config[@]}")" \
                -- "$cur"))
            ;;
    esac
} &&
    complete -F _tessik_backup tessik-backup

# ex: filetype=sh
