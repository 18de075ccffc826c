# Bash completion for fare-network, the operator's tool of a fare-terminal network. It
# asks the program itself for its commands and, from each command's usage line, for
# its options and what stands at each place: a card number (the cards of the network
# folder, the current one or the one given with -C), or one of a few words (on|off).

# The commands that the program's help lists.
_fare_network_commands() {
    "$1" --help 2>/dev/null | awk '/^commands:/ { listed = 1; next } /^$/ { listed = 0 } listed && /^  [a-z]/ { print $1 }'
}

# The card files of a folder: regular files that are none of the network's own.
_fare_network_cards() {
    local file name
    for file in "$1"/*; do
        [[ -f $file && ! -L $file ]] || continue
        name=${file##*/}
        case $name in
            terminalInfo_* | paymentData_* | enable.txt) continue ;;
        esac
        printf '%s\n' "$name"
    done
}

_fare_network() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} program=${COMP_WORDS[0]}
    local folder=. command="" position=0 word i words=""
    # -C DIR and --archive PATH may stand before or after the command.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -C ]]; then
            ((i + 1 < COMP_CWORD)) && folder=${COMP_WORDS[i + 1]}
            ((i++))
        elif [[ $word == --archive ]]; then
            ((i++))
        elif [[ -z $command && $word != -* ]]; then
            command=$word
        elif [[ -n $command && $word != -* ]]; then
            ((position++))
        fi
    done
    folder=${folder/#\~/$HOME}
    COMPREPLY=()
    if [[ $prev == -C ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
    fi
    if [[ $prev == --archive ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    if [[ -z $command ]]; then
        words="$(_fare_network_commands "$program") help -C --archive -h --help --version"
    elif [[ $command == help ]]; then
        ((position == 0)) && words=$(_fare_network_commands "$program")
    else
        # "usage: fare-network [-C DIR] show [NUMBER]" gives the places after the command.
        local usage token places=() options="--help"
        usage=$("$program" "$command" --help 2>/dev/null |
            sed -n 's/^usage: [^ ]* \[-C DIR\] \(\[--archive PATH\] \)\{0,1\}[^ ]* *//p')
        read -ra tokens <<<"$usage"
        # An option's value (--from DATE) is no place of its own.
        local valued="" after_option=""
        for token in "${tokens[@]}"; do
            token=${token#[}
            token=${token%]}
            if [[ $token == -* ]]; then
                options+=" $token"
                after_option=$token
            elif [[ -n $after_option ]]; then
                valued+=" $after_option "
                after_option=""
            else
                places+=("$token")
            fi
        done
        words=$options
        if [[ $valued == *" $prev "* ]]; then
            words=""
        elif [[ $cur != -* ]] && ((position < ${#places[@]})); then
            case ${places[position]} in
                NUMBER) words=$(_fare_network_cards "$folder") ;;
                *'|'*) words=${places[position]//|/ } ;;
                *) words="" ;;
            esac
        fi
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _fare_network fare-network
