# Bash completion for fare-network, the operator's tool of a fare-terminal network. It
# asks the program itself for its commands and, from each command's usage line, for
# its options and what stands at each place: a card number (the cards of the network
# folder, the current one or the one given with -C), an archive (paths, as after
# --archive), a terminal's number, or one of a few words (on|off).
#
# Everything it reads is data. The card numbers come from 'fare-network show --numbers
# PREFIX', which lists only the card files of the folder and never opens anything else;
# each word offered is matched against the typed prefix in a loop and quoted for the
# command line. No word typed or found is expanded or run: there is no eval and no
# compgen -W, which would expand a card file named '$(...)'.

# The commands that the program's help lists, each once (card has two lines there).
_fare_network_commands() {
    "$1" --help 2>/dev/null | awk '/^commands:/ { listed = 1; next } /^$/ { listed = 0 } listed && /^  [a-z]/ && !seen[$1]++ { print $1 }'
}

# Sets REPLY to the text that a word of the command line stands for: its quotes and
# backslashes taken away, nothing in it expanded. _fare_network_open is set to the quote
# that is still open at the end of the word, if any.
_fare_network_dequote() {
    local word=$1 text="" c next i quote=""
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=""; else text+=$c; fi
            continue
        fi
        case $c in
            '\')
                next=${word:i+1:1}
                if [[ -z $next ]]; then
                    continue
                elif [[ $quote == '"' ]]; then
                    case $next in
                        '$' | '`' | '"' | '\') text+=$next ;;
                        *) text+=$c$next ;;
                    esac
                else
                    text+=$next
                fi
                ((i++))
                ;;
            '"') if [[ $quote == '"' ]]; then quote=""; else quote='"'; fi ;;
            "'") if [[ -z $quote ]]; then quote="'"; else text+=$c; fi ;;
            *) text+=$c ;;
        esac
    done
    _fare_network_open=$quote
    REPLY=$text
}

# Sets REPLY to a word as it is to stand on the command line, in the quote that is open
# where it goes: nothing in it can be expanded there.
_fare_network_quote() {
    local text=$1
    case $_fare_network_open in
        "'") REPLY=${text//\'/\'\\\'\'} ;;
        '"')
            text=${text//\\/\\\\}
            text=${text//\$/\\\$}
            text=${text//\`/\\\`}
            REPLY=${text//\"/\\\"}
            ;;
        *) printf -v REPLY '%q' "$text" ;;
    esac
}

# Offers each of the words given after the typed prefix that begins with it, quoted.
_fare_network_offer() {
    local prefix=$1 word
    shift
    for word; do
        [[ -n $word && $word == "$prefix"* ]] || continue
        _fare_network_quote "$word"
        COMPREPLY+=("$REPLY")
    done
}

# Offers the card numbers of a folder that begin with the typed prefix. Names that look
# like an option or are hidden are never offered.
_fare_network_cards() {
    local program=$1 folder=$2 prefix=$3 name
    local -a names=()
    mapfile -t names < <("$program" -C "$folder" show --numbers -- "$prefix" 2>/dev/null)
    for name in "${names[@]}"; do
        [[ -n $name && $name != [-.]* && $name == "$prefix"* ]] || continue
        # Plain characters stand for themselves in any quote; most card numbers are plain.
        if [[ $name == *[!A-Za-z0-9_-]* ]]; then
            _fare_network_quote "$name"
            name=$REPLY
        fi
        COMPREPLY+=("$name")
    done
}

# Offers the paths that begin with the typed prefix, folders with a / after them. kind
# says which: "folders" alone; "archive": folders and, in the network folder itself,
# only hidden files (other than the commit's own, the markers of retired cards, the record
# of card changes and the network's state file), since a plain name there could be a
# card; or "list": folders and files, in the network folder itself hidden ones only
# (a list there under a name that a card may have is refused), hidden ones anywhere when
# the prefix begins with a dot; or
# "page": folders and files that end in .html, in the network folder itself hidden ones
# only. A relative prefix is
# taken from base. The paths are found by pathname expansion
# of the prefix taken literally, in a subshell of their own options: no name is opened
# or expanded.
_fare_network_paths() {
    local prefix=${1/#\~\//$HOME/} base=$2 kind=$3 path shown folder_offered=""
    local -a found=()
    if [[ $prefix == /* || $base == . ]]; then base=""; else base=${base%/}/; fi
    mapfile -d '' found < <(
        shopt -s nullglob
        shopt -u failglob dotglob
        [[ $kind != folders && $prefix != */* ]] && shopt -s dotglob
        printf '%s\0' "$base$prefix"*
    )
    for path in "${found[@]}"; do
        [[ -n $path ]] || continue
        shown=${path#"$base"}
        case /$shown in */. | */..) continue ;; esac
        if [[ -d $path ]]; then
            shown+=/
            folder_offered=1
        elif [[ $kind == folders ]]; then
            continue
        elif [[ $kind == list ]]; then
            # In the network folder itself a list under a name that a card may have is
            # refused: hidden ones only there.
            [[ $prefix == /* || $shown == */* || $shown == .* ]] || continue
        elif [[ $kind == page ]]; then
            [[ $shown == *?.html ]] || continue
            [[ $prefix == /* || $shown == */* || $shown == .* ]] || continue
        elif [[ $prefix != /* && $shown != */* ]]; then
            case $shown in .commit | .pending-* | .fare-log-* | .fare-state | .fare-new-* | .fare-retired-* | .card-changes | .network | [!.]*) continue ;; esac
        fi
        _fare_network_quote "$shown"
        COMPREPLY+=("$REPLY")
    done
    # A folder is completed further, so no blank goes after it.
    [[ -z $folder_offered ]] || compopt -o nospace 2>/dev/null
}

_fare_network() {
    local program folder=. command="" word i cur prev="" REPLY _fare_network_open=""
    local -a words=() given=()
    COMPREPLY=()
    _fare_network_dequote "${COMP_WORDS[0]}"
    program=${REPLY/#\~\//$HOME/}
    # The words before the cursor and the one at it, as they stand for text.
    for ((i = 1; i < COMP_CWORD; i++)); do
        _fare_network_dequote "${COMP_WORDS[i]}"
        given+=("$REPLY")
    done
    ((${#given[@]} == 0)) || prev=${given[-1]}
    _fare_network_dequote "${COMP_WORDS[COMP_CWORD]}"
    cur=$REPLY

    # -C DIR and --archive PATH may stand before or after the command.
    for ((i = 0; i < ${#given[@]}; i++)); do
        word=${given[i]}
        if [[ $word == -C ]]; then
            ((i + 1 < ${#given[@]})) && folder=${given[i + 1]/#\~\//$HOME/}
            ((i++))
        elif [[ $word == --archive ]]; then
            ((i++))
        elif [[ -z $command && $word != -* ]]; then
            command=$word
        fi
    done
    if [[ $prev == -C ]]; then
        _fare_network_paths "$cur" . folders
        return
    fi
    if [[ $prev == --archive ]]; then
        _fare_network_paths "$cur" "$folder" archive
        return
    fi
    if [[ $prev == --html && $command == report ]]; then
        _fare_network_paths "$cur" "$folder" page
        return
    fi

    if [[ -z $command ]]; then
        mapfile -t words < <(_fare_network_commands "$program")
        words+=(-C --archive -h --help --version)
    elif [[ $command == help ]]; then
        [[ ${given[-1]} == help ]] && mapfile -t words < <(_fare_network_commands "$program")
    else
        # "usage: fare-network [-C DIR] [--archive PATH] show [--numbers [PREFIX]] [NUMBER]"
        # gives the options and places after the command, and so does each further form of
        # it on the lines below ("       fare-network [-C DIR] [--archive PATH] card --from
        # FILE"); an option's value (--from DATE) is no place, and one of a few words (--by
        # day, --networks all|each) is offered after its option.
        local usage token after_option="" valued=" " position=0 options_end="" seen_command=""
        local -a tokens=() places=() options=(--help)
        local -A choices=()
        usage=$("$program" "$command" --help 2>/dev/null |
            sed -n -e 's/^usage: [^ ]* \[-C DIR\] \(\[--archive PATH\] \)\{0,1\}[^ ]* *//p' \
                -e 's/^       [^ ]* \[-C DIR\] \(\[--archive PATH\] \)\{0,1\}[^ ]* *//p' | tr '\n' ' ')
        read -ra tokens <<<"$usage"
        for token in "${tokens[@]}"; do
            token=${token#[}
            if [[ $token == '|' ]]; then
                # "[--csv | --html FILE]": one option or the other, --csv taking no value.
                after_option=""
            elif [[ $token == -* ]]; then
                # "[--csv]" takes no value; "--from DATE" and "[--numbers [PREFIX]]" do.
                [[ $token == *']' ]] && after_option="" || after_option=${token%]}
                options+=("${token%]}")
            elif [[ -n $after_option ]]; then
                valued+="$after_option "
                [[ ${token%]} =~ ^[a-z|]+$ ]] && choices[$after_option]=${token%]}
                after_option=""
            else
                places+=("${token%]}")
            fi
        done
        # The list of cards that card --from reads: a file, taken from the network folder.
        if [[ $command == card && $prev == --from ]]; then
            _fare_network_paths "$cur" "$folder" list
            return
        fi
        # The card whose books adjust --card adjusts: one of the network's cards.
        if [[ $command == adjust && $prev == --card ]]; then
            _fare_network_cards "$program" "$folder" "$cur"
            return
        fi
        if [[ $valued == *" $prev "* ]]; then
            [[ -n ${choices[$prev]-} ]] || return
            IFS='|' read -ra words <<<"${choices[$prev]}"
            _fare_network_offer "$cur" "${words[@]}"
            return
        fi
        # The place of the word at the cursor: the words after the command that are no
        # option, no option's value and no -C DIR or --archive PATH.
        for ((i = 0; i < ${#given[@]}; i++)); do
            word=${given[i]}
            if [[ -z $seen_command ]]; then
                [[ $word == "$command" ]] && seen_command=1
                [[ $word == -C || $word == --archive ]] && ((i++))
            elif [[ -n $options_end ]]; then
                ((position++))
            elif [[ $word == -- ]]; then
                options_end=1
            elif [[ $word == -C || $word == --archive || $valued == *" $word "* ]]; then
                ((i++))
            elif [[ $word != -* || $word == - ]]; then
                ((position++))
            fi
        done
        # A place written PLACE... ("reset [TERMINAL...]") takes every word from there on.
        if ((${#places[@]} > 0 && position >= ${#places[@]})) && [[ ${places[-1]} == *... ]]; then
            position=$((${#places[@]} - 1))
        fi
        if [[ -z $options_end && $cur == -* ]] || ((position >= ${#places[@]})); then
            [[ -n $options_end ]] || words=("${options[@]}")
        else
            case ${places[position]} in
                NUMBER)
                    _fare_network_cards "$program" "$folder" "$cur"
                    return
                    ;;
                LOCATION)
                    _fare_network_paths "$cur" "$folder" archive
                    return
                    ;;
                FOLDER)
                    # init FOLDER: a folder taken from the network folder, or a new name.
                    _fare_network_paths "$cur" "$folder" folders
                    return
                    ;;
                TERMINAL...)
                    # The network's six terminals, each until it is given.
                    for word in 5001 7001 7002 7003 7004 7005; do
                        for i in "${given[@]}"; do [[ $i == "$word" ]] && continue 2; done
                        words+=("$word")
                    done
                    ;;
                *'|'*) IFS='|' read -ra words <<<"${places[position]}" ;;
            esac
        fi
    fi
    # An option already given is not offered again.
    local -a offered=()
    for word in "${words[@]}"; do
        if [[ $word == -* ]]; then
            for i in "${given[@]}"; do [[ $i == "$word" ]] && continue 2; done
        fi
        offered+=("$word")
    done
    _fare_network_offer "$cur" "${offered[@]}"
}

complete -F _fare_network fare-network
