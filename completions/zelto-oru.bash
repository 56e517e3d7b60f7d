# bash completion for zelto-oru
# Installed as bash-completion/completions/zelto-oru so that bash-completion
# loads it on first use; it can also be sourced directly.

# Fills COMPREPLY with the words of $1 that start with $2.
_zelto_oru_words() {
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

# Fills COMPREPLY with file and folder names that start with $1.
_zelto_oru_files() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

# Fills COMPREPLY with folder names that start with $1.
_zelto_oru_dirs() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$1")
}

# Fills COMPREPLY for the value of an output flag in $1; returns 1 when $1 is none.
_zelto_oru_out_value() {
  case $1 in
    --out | -o) _zelto_oru_files "$2" ;;
    --out-dir) _zelto_oru_dirs "$2" ;;
    *) return 1 ;;
  esac
}

# The words of --preview.
_zelto_oru_previews="auto never kitty iterm sixel symbols"

# Fills COMPREPLY with folders and the image files that media edit takes.
_zelto_oru_images() {
  compopt -o filenames 2>/dev/null
  local extglob_was_off=0
  shopt -q extglob || extglob_was_off=1
  shopt -s extglob
  mapfile -t COMPREPLY < <(
    compgen -d -- "$1"
    compgen -f -X '!*.@(png|jpg|jpeg|gif|webp|bmp|tiff|tif|heic|heif)' -- "$1"
  )
  ((extglob_was_off)) && shopt -u extglob
  return 0
}

# Fills COMPREPLY with the flags of $1 that start with $2, leaving out those
# already on the line from word $3 on. $1 holds groups of spellings joined by
# "|", e.g. "--model|-m --json": a group given once is not offered again.
_zelto_oru_flags() {
  local group spelling i words=()
  for group in $1; do
    for ((i = $3; i < COMP_CWORD; i++)); do
      for spelling in ${group//|/ }; do
        [[ ${COMP_WORDS[i]} == "$spelling" ]] && continue 3
      done
    done
    words+=(${group//|/ })
  done
  _zelto_oru_words "${words[*]}" "$2"
}

_zelto_oru() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}

  if ((COMP_CWORD == 1)); then
    if [[ $cur == -* ]]; then
      _zelto_oru_words "-h --help --describe" "$cur"
    else
      _zelto_oru_words "media image video music speech tts chat gallery help" "$cur"
    fi
    return 0
  fi

  # The words after the command (and after the action, for media).
  local command=${COMP_WORDS[1]} first=2
  if [[ $command == media ]]; then
    if ((COMP_CWORD == 2)); then
      _zelto_oru_words "new edit ask routes" "$cur"
      return 0
    fi
    command="media ${COMP_WORDS[2]}"
    first=3
  fi

  case $command in
    "media new" | image | video | music | speech | tts)
      case $prev in
        --kind | -k)
          _zelto_oru_words "image video music speech" "$cur"
          return 0
          ;;
        --quality | -q)
          _zelto_oru_words "low medium high" "$cur"
          return 0
          ;;
        --format | -f)
          _zelto_oru_words "png jpeg webp" "$cur"
          return 0
          ;;
        --background | --bg)
          _zelto_oru_words "transparent" "$cur"
          return 0
          ;;
        --style)
          _zelto_oru_words "vivid natural" "$cur"
          return 0
          ;;
        --preview)
          _zelto_oru_words "$_zelto_oru_previews" "$cur"
          return 0
          ;;
        --model | -m | --voice | --aspect | --size | --duration | --count | --idempotency-key)
          return 0
          ;;
      esac
      _zelto_oru_out_value "$prev" "$cur" && return 0
      # --out and --out-dir exclude each other.
      [[ $cur == -* ]] && _zelto_oru_flags "--kind|-k --model|-m --voice --aspect --size --quality|-q --format|-f
        --background|--bg --transparent --style --duration --count --out|-o|--out-dir --json --preview
        --idempotency-key --help|-h" "$cur" "$first"
      ;;
    "media edit")
      [[ $prev == --model || $prev == -m || $prev == --idempotency-key ]] && return 0
      if [[ $prev == --preview ]]; then
        _zelto_oru_words "$_zelto_oru_previews" "$cur"
        return 0
      fi
      _zelto_oru_out_value "$prev" "$cur" && return 0
      if [[ $cur == -* ]]; then
        _zelto_oru_flags "--model|-m --out|-o|--out-dir --json --preview --idempotency-key --help|-h" "$cur" "$first"
        return 0
      fi
      # The first positional is the image; the second is the instruction.
      local i positionals=0
      for ((i = first; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
          --model | -m | --out | -o | --out-dir | --preview | --idempotency-key) i=$((i + 1)) ;;
          --*) ;;
          *) positionals=$((positionals + 1)) ;;
        esac
      done
      ((positionals == 0)) && _zelto_oru_images "$cur"
      ;;
    "media ask")
      # File, then question, whatever they look like, around the flags and their values.
      [[ $prev == --model || $prev == -m || $prev == --idempotency-key ]] && return 0
      local i positionals=0
      for ((i = first; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
          --model | -m | --idempotency-key) i=$((i + 1)) ;;
          *) positionals=$((positionals + 1)) ;;
        esac
      done
      if ((positionals == 0)); then
        _zelto_oru_files "$cur"
      elif ((positionals >= 2)) && [[ $cur == -* ]]; then
        _zelto_oru_flags "--model|-m --idempotency-key --help|-h" "$cur" "$first"
      fi
      ;;
    "media routes")
      [[ $cur == -* ]] && _zelto_oru_flags "--help|-h" "$cur" "$first"
      ;;
    chat)
      [[ $prev == --model || $prev == -m || $prev == --idempotency-key ]] && return 0
      [[ $cur == -* ]] && _zelto_oru_flags "--model|-m --idempotency-key --help|-h" "$cur" "$first"
      ;;
    gallery)
      case $prev in
        --kind)
          _zelto_oru_words "image video music speech edit" "$cur"
          return 0
          ;;
        --limit | --search)
          return 0
          ;;
        --dir)
          _zelto_oru_dirs "$cur"
          return 0
          ;;
      esac
      # --json and --html exclude each other.
      _zelto_oru_flags "--json|--html --long --kind --limit --search --dir --preview --help|-h" "$cur" "$first"
      # --preview takes a word only when one follows it.
      if [[ $prev == --preview ]]; then
        local word
        for word in $_zelto_oru_previews; do
          [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
        done
      fi
      ;;
  esac
  return 0
}

complete -F _zelto_oru zelto-oru
