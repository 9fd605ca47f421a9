# bash completion for tallyglass and tallyglass-feed.
# Installed once per command name (bash-completion loads completions/<command>); either copy
# registers both commands. Needs nothing beyond bash itself.

# _tallyglass_files completes file names, or only names ending in the given suffix (folders
# are always offered, so that a path can be walked).
_tallyglass_files() {
  local cur=$1 suffix=${2-}
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  if [[ -n $suffix ]]; then
    COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!*$suffix" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

# _tallyglass_list completes the last item of a comma-separated list.
_tallyglass_list() {
  local cur=$1 words=$2
  local head="" last=$cur
  if [[ $cur == *,* ]]; then
    head=${cur%,*},
    last=${cur##*,}
  fi
  COMPREPLY=($(compgen -P "$head" -W "$words" -- "$last"))
  compopt -o nospace 2>/dev/null
}

_tallyglass() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    -c | --config) _tallyglass_files "$cur" .toml; return ;;
    --journal) _tallyglass_files "$cur"; return ;;
    -t | --tier) COMPREPLY=($(compgen -W "A B C" -- "$cur")); return ;;
    --protocol) COMPREPLY=($(compgen -W "ws quic" -- "$cur")); return ;;
    --theme) COMPREPLY=($(compgen -W "dark light" -- "$cur")); return ;;
    --kinds)
      _tallyglass_list "$cur" "hod_break lod_break volume_acceleration top_reversal bottom_reversal squeeze micro_squeeze"
      return ;;
    --rabbitmq-url | --websocket-url | --api-key | --quic-url | -n | --lines | --symbols | \
      --collapse | --consumer-id)
      return ;;  # a value of the user's own
  esac
  local options="-c --config --rabbitmq-url --websocket-url --api-key --protocol --quic-url
    -t --tier -n --lines --standard --journal --show-connection --pause-key --symbols --kinds
    --collapse --fit-columns --theme --consumer-id -h --help -V --version"
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}

_tallyglass_feed() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      ws | amqp | quic) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    --replay | --send-stamps | --tls-cert | --tls-key | --cert | --key)
      _tallyglass_files "$cur"; return ;;
    --listen | --path | --api-key | --url | --exchange | --rate | --ping-interval | --live-start)
      return ;;  # a value of the user's own
  esac
  local content="--demo --replay --loop --rate"
  local options
  case $command in
    ws) options="--listen --path --api-key --tls-cert --tls-key $content --ping-interval --live-start --verbose -h --help" ;;
    amqp) options="--url --exchange $content --send-stamps --verbose -h --help" ;;
    quic) options="--listen --cert --key --api-key --send-stamps $content --ping-interval --live-start --verbose -h --help" ;;
    *)
      if [[ $cur == -* ]]; then
        options="-h --help"
      else
        options="ws amqp quic"
      fi ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}

complete -F _tallyglass tallyglass
complete -F _tallyglass_feed tallyglass-feed
