# bash completion for scribon-eventlog
_scribon_eventlog_names() {
    # Log or source names from the store the command line names (first
    # column of the table; names with spaces are left out).
    local what=$1
    local -a store=()
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --store|--user|--file) store+=("${COMP_WORDS[i]}" "${COMP_WORDS[i+1]}") ;;
            --system) store+=(--system) ;;
        esac
    done
    scribon-eventlog "${store[@]}" "$what" 2>/dev/null | tail -n +2 | awk 'NF { print $1 }'
}

_scribon_eventlog() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="query info logs sources clear remove-source remove-log limit write register-source export verify forward"
    local global="--store --user --system --file --utc --no-pager --help --version"
    local query="-l --log -s --source -S --since -U --until -g --grep -i --ignore-case --case-sensitive -n --lines
                 -r --reverse --record --pid --uid --host --after-id --show-cursor --cursor-file -f --follow -o --output"

    case $prev in
        --store) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --file|--cursor-file|--backup) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --user|--uid) COMPREPLY=($(compgen -u -- "$cur")); return ;;
        -o|--output)
            COMPREPLY=($(compgen -W "short short-precise short-iso short-full cat json json-pretty jsonl" -- "$cur"))
            return ;;
        -l|--log) COMPREPLY=($(compgen -W "$(_scribon_eventlog_names logs)" -- "$cur")); return ;;
        -s|--source) COMPREPLY=($(compgen -W "$(_scribon_eventlog_names sources)" -- "$cur")); return ;;
        -n|--lines) COMPREPLY=($(compgen -W "10 100 all" -- "$cur")); return ;;
        -S|--since|-U|--until) COMPREPLY=($(compgen -W "today yesterday now -1h -1d" -- "$cur")); return ;;
        --pid|--host|--after-id|--record|-g|--grep|--to) return ;;
        --max-size) COMPREPLY=($(compgen -W "64K 1M 20M 1G" -- "$cur")); return ;;
        --retention) COMPREPLY=($(compgen -W "overwrite never 7d" -- "$cur")); return ;;
    esac

    # The command, if one was given.
    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --store|--user|--file) ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    local words
    case $command in
        ""|query) words="$query $global"; [[ -z $command ]] && words="$commands $words" ;;
        info) words="-o --output" ;;
        logs) words="-o --output" ;;
        sources) words="-o --output $(_scribon_eventlog_names logs)" ;;
        clear) words="--backup $(_scribon_eventlog_names logs)" ;;
        remove-log) words="$(_scribon_eventlog_names logs)" ;;
        remove-source) words="$(_scribon_eventlog_names sources)" ;;
        write) words="-s --source -l --log --lines" ;;
        register-source) words="-l --log" ;;
        limit) words="--max-size --retention -o --output $(_scribon_eventlog_names logs)" ;;
        export) words="-l --log"; COMPREPLY=($(compgen -f -- "$cur")) ;;
        forward) words="--to -l --log -s --source --cursor-file -f --follow --ca --cert --key --peer-name --timeout
                        --max-datagram --batch" ;;
        verify) words="-o --output" ;;
    esac
    COMPREPLY+=($(compgen -W "$words --help" -- "$cur"))
}
complete -F _scribon_eventlog scribon-eventlog
