# Bash completion for fare-network, the operator's tool of a fare-terminal network:
# its commands and options, on and off, and the card numbers of the network folder
# (the current folder, or the one given with -C).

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
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local folder=. command="" position=0 word i words=""
    # -C DIR may stand before or after the command.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -C ]]; then
            ((i + 1 < COMP_CWORD)) && folder=${COMP_WORDS[i + 1]}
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
    local commands="init card topup maintenance show settle help"
    case $command in
        "") words="$commands -C -h --help --version" ;;
        help) ((position == 0)) && words=$commands ;;
        init) words="--force --help" ;;
        card) words="--force --help" ;;
        topup | show)
            words="--help"
            ((position == 0)) && [[ $cur != -* ]] && words=$(_fare_network_cards "$folder")
            ;;
        maintenance) ((position == 0)) && words="on off --help" ;;
        settle) words="--discard --help" ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _fare_network fare-network
