#!/usr/bin/env bash
# Installs the build into a scratch root and checks what a user gets: the
# program, its manual page, and bash and zsh completions that load and offer
# the program's own commands and flags.
#   install_test.sh CMAKE BUILD_DIR MANDIR DATADIR
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
cmake=$1 build=$2 mandir=$3 datadir=$4

prefix=/usr
under_prefix() { [[ $1 == /* ]] && printf '%s' "$1" || printf '%s/%s' "$prefix" "$1"; }

root=$scratch
stage_install "$cmake" "$build" "$root" "$prefix"

bin=$root$prefix/bin/zelto-oru
page=$root$(under_prefix "$mandir")/man1/zelto-oru.1
bash_completion=$root$(under_prefix "$datadir")/bash-completion/completions/zelto-oru
zsh_dir=$root$(under_prefix "$datadir")/zsh/vendor-completions
[[ -x $bin ]] || fail "no program at $bin"
[[ -f $page ]] || fail "no manual page at $page"
[[ -f $bash_completion ]] || fail "no bash completion at $bash_completion"
[[ -f $zsh_dir/_zelto-oru ]] || fail "no zsh completion at $zsh_dir/_zelto-oru"
((failures == 0)) || exit 1

export HOME=$root/home TMPDIR=$root
mkdir -p "$HOME"

# The gateway module is found from where the program is installed: a command
# that reaches it fails on its file, not on loading.
module=$(find "$root" -name zelto-oru-gateway.so)
[[ -n $module ]] || fail "no gateway module installed"
[[ -n $(find "$root" -name zelto-oru-preview.so) ]] || fail "no preview module installed"
message=$(ORU_API_KEY=k "$bin" media ask "$root/no-such-file" "why?" 2>&1)
[[ $message == "zelto-oru: cannot read $root/no-such-file: No such file or directory (os error 2)" ]] ||
  fail "the installed program did not run its gateway module: $message"

# The flags of the Options lines of `zelto-oru ARGS... --help` ("--" alone is no
# flag): the command's option table, which also makes its parser and its
# unknown-flag message. The documents are held to these.
help_flags() {
  "$bin" "$@" --help | sed -n '/^Options:/,/^$/s/^  \(-[^ ]*.*\)$/\1/p' | sed 's/  .*//' |
    grep -oE -- '-{1,2}[a-zA-Z][a-zA-Z-]*'
}
sorted() { printf '%s\n' "$@" | sort -u | tr '\n' ' ' | sed 's/ $//'; }
# The long flags of a command's table, --help and the second spellings (--bg) aside.
long_flags() { sorted $(help_flags "$@" | grep -E -- '^--' | grep -vxE -- '--help|--bg'); }
new_flags=$(long_flags media new)
edit_flags=$(long_flags media edit)
[[ $new_flags == *--kind* && $edit_flags == *--model* ]] || fail "no option tables in --help: '$new_flags' '$edit_flags'"
# The unknown-flag messages name the same flags.
check_flag_list() {
  local want=$1 message
  shift
  message=$("$bin" "$@" 2>&1 >/dev/null)
  if [[ $message != *" accepts "* ]]; then
    fail "zelto-oru $* lists no flags"
    return
  fi
  message=${message#* accepts }
  message=${message//[,\/]/ }
  [[ $(sorted $message) == "$want" ]] || fail "zelto-oru $* accepts '$message'; its table has '$want'"
}
check_flag_list "$new_flags" media new --no-such-flag
check_flag_list "$edit_flags" media edit --no-such-flag
check_flag_list "$(long_flags gallery)" gallery --no-such-flag

# --- manual page ---------------------------------------------------------------
if need man man-db; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$root/page.txt") || fail "man -l failed"
  [[ -z $warnings ]] || fail "man -l warns: $warnings"
  # One line, single spaces, so that phrases broken across lines still match.
  text=$(tr -s ' \n' '  ' <"$root/page.txt")
  for word in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT FILES "EXIT STATUS" DIAGNOSTICS EXAMPLES \
    "media new" "media edit" "media ask" "media routes" chat gallery --describe tts \
    ORU_API_KEY KELTRAM_API_KEY "secrets get ORU_API_KEY" ORU_BASE_URL HOME PATH Pictures/generated \
    $new_flags -k -m -q -f --bg $edit_flags $(long_flags gallery); do
    [[ $text == *"$word"* ]] || fail "manual page lacks '$word'"
  done
fi

# --- one set of flags per command in its table, its manual section and both completions
# The flags of the tagged paragraphs in the manual section whose heading begins with $1.
man_flags() {
  awk -v head=".SS \"$1" 'index($0, head) == 1 { on = 1; next } /^\.S[SH]/ { on = 0 } on && tp { print } { tp = on && /^\.TP/ }' \
    "$page" | sed 's/\\-/-/g' | grep -oE -- '(^|[ "])-{1,2}[a-zA-Z][a-zA-Z-]*' | tr -d ' "'
}
# command words | a command line that completes flags | manual section
flag_sets=(
  "media new|zelto-oru media new x -|media new"
  "media edit|zelto-oru media edit shot.png x -|media edit"
  "media ask|zelto-oru media ask notes.md q -|media ask"
  "media routes|zelto-oru media routes -|media routes"
  "chat|zelto-oru chat hi -|chat"
  "gallery|zelto-oru gallery -|gallery"
)
flag_cases=()
for set in "${flag_sets[@]}"; do
  IFS='|' read -r words line section <<<"$set"
  # shellcheck disable=SC2086
  want=$(sorted $(help_flags $words))
  [[ -n $want ]] || fail "zelto-oru $words --help names no flags"
  got=$(sorted $(man_flags "$section"))
  [[ $got == "$want" ]] || fail "manual section '$section' names '$got'; zelto-oru $words --help names '$want'"
  flag_cases+=("$want|$line")
done

# --- bash ------------------------------------------------------------------------
mkdir -p "$root/files/pics"
touch "$root/files/shot.png" "$root/files/notes.md" "$root/files/photo.jpg" "$root/files/clip.mp4" "$root/files/pic.txt"
bash_cases=(
  # expected matches | command line words, the last one being completed
  "media|zelto-oru me"
  "chat gallery help image media music speech tts video|zelto-oru "
  "--describe --help -h|zelto-oru -"
  "ask edit new routes|zelto-oru media "
  "image music speech video|zelto-oru media new --kind "
  "speech|zelto-oru media new x -k s"
  "image music speech video|zelto-oru tts hi --kind "
  "$(sorted $new_flags --bg -k -m -q -f -o --help -h)|zelto-oru media new x -"
  "$(sorted $new_flags --bg --help)|zelto-oru image x --"
  "$(sorted ${new_flags/--json/} --bg -k -m -q -f -o --help -h)|zelto-oru image x --json -"
  "$(sorted ${new_flags/--model/} --bg -k -q -f -o --help -h)|zelto-oru image x -m m -"
  "$(sorted $(printf '%s\n' $new_flags | grep -vxE -- '--out|--out-dir') --bg -k -m -q -f --help -h)|zelto-oru image x -o a.png -"
  "pics/|zelto-oru image x --out-dir p"
  "photo.jpg pic.txt pics/|zelto-oru image x -o p"
  "|zelto-oru media new --model "
  "|zelto-oru media new --count "
  "low|zelto-oru video x --quality l"
  "shot.png|zelto-oru media edit sh"
  "photo.jpg pics/|zelto-oru media edit p"
  "clip.mp4 notes.md photo.jpg pic.txt pics/ shot.png|zelto-oru media ask "
  "photo.jpg pics/ shot.png|zelto-oru media edit "
  "$(sorted $edit_flags -m -o --help -h)|zelto-oru media edit shot.png x -"
  "--help --idempotency-key --model --out --out-dir --preview -h -m -o|zelto-oru media edit shot.png x --json -"
  "kitty|zelto-oru media edit shot.png x --preview k"
  "auto iterm kitty never sixel symbols|zelto-oru image x --preview "
  "sixel symbols|zelto-oru gallery --preview s"
  "|zelto-oru media edit -o out.png shot.png "
  "|zelto-oru media edit shot.png "
  "|zelto-oru media edit shot.png -m "
  "notes.md|zelto-oru media ask no"
  "|zelto-oru media ask notes.md "
  "--help --idempotency-key --model -h -m|zelto-oru media ask notes.md q -"
  "--help --idempotency-key --model -h -m|zelto-oru chat hi -"
  "--help --idempotency-key -h|zelto-oru chat -m x -"
  "|zelto-oru chat "
  "|zelto-oru chat --idempotency-key "
  "|zelto-oru media ask notes.md --idempotency-key "
  "|zelto-oru media edit shot.png x --idempotency-key "
  "--dir --help --html --json --kind --limit --long --preview --search -h|zelto-oru gallery "
  "--dir --help --kind --limit --long --preview --search -h|zelto-oru gallery --json "
  "--dir --help --kind --limit --long --preview --search -h|zelto-oru gallery --html "
  "edit|zelto-oru gallery --kind e"
  "pics/|zelto-oru gallery --dir p"
  "|zelto-oru gallery --search "
  "|zelto-oru media routes "
  "${flag_cases[@]}"
)
bash_script=$(
  cat <<'EOF'
cd "$1" || exit 1
source "$2" || exit 1
spec=$(complete -p zelto-oru) || exit 1
[[ $spec =~ -F\ ([^ ]+) ]] || exit 1
fn=${BASH_REMATCH[1]}
shift 2
for case in "$@"; do
  read -r -a COMP_WORDS <<<"${case#*|}"
  [[ ${case: -1} == " " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=${case#*|}
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$fn" zelto-oru "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  # Folders are shown with a slash, as readline's filenames option does.
  for i in "${!COMPREPLY[@]}"; do
    [[ -d ${COMPREPLY[i]} ]] && COMPREPLY[i]+=/
  done
  printf '%s\n' "$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ' | sed 's/^ //; s/ $//')"
done
EOF
)
mapfile -t got < <(bash --norc --noprofile -c "$bash_script" bash "$root/files" "$bash_completion" "${bash_cases[@]}")
((${#got[@]} == ${#bash_cases[@]})) || fail "bash completion did not load or stopped early (${#got[@]} answers)"
for i in "${!bash_cases[@]}"; do
  want=${bash_cases[i]%%|*}
  [[ ${got[i]-} == "$want" ]] || fail "bash: '${bash_cases[i]#*|}' offers '${got[i]-}', want '$want'"
done

# --- zsh -------------------------------------------------------------------------
if need zsh zsh; then
  zsh -fc 'autoload -Uz compinit; compinit -u -D; source "$1"; [[ $_comps[zelto-oru] == _zelto-oru ]]' \
    zsh "$zsh_dir/_zelto-oru" || fail "zsh: sourcing the completion does not register it"

  zsh_cases=(
    "media|zelto-oru me"
    "ask edit new routes|zelto-oru media "
    "image music speech video|zelto-oru media new --kind "
    "image music speech video|zelto-oru music x -k "
    "$(sorted $new_flags --bg --help)|zelto-oru media new x --"
    "shot.png|zelto-oru media edit sh"
    "photo.jpg pics shot.png|zelto-oru media edit "
    "clip.mp4 notes.md photo.jpg pic.txt pics shot.png|zelto-oru media ask "
    "--help --idempotency-key --model --out --out-dir --preview|zelto-oru media edit shot.png x --json --"
    "--dir --help --kind --limit --long --preview --search|zelto-oru gallery --html --"
    "notes.md|zelto-oru media ask no"
    "${flag_cases[@]}"
  )
  lines=()
  for c in "${zsh_cases[@]}"; do lines+=("${c#*|}"); done
  # Found through fpath, as compinit finds an installed completion.
  mapfile -t got < <(cd "$root/files" && zsh -f "$here/zsh_complete.zsh" "$zsh_dir" "${lines[@]}")
  ((${#got[@]} == ${#zsh_cases[@]})) || fail "zsh completion stopped early (${#got[@]} answers)"
  for i in "${!zsh_cases[@]}"; do
    want=${zsh_cases[i]%%|*}
    [[ ${got[i]-} == "$want" ]] || fail "zsh: '${zsh_cases[i]#*|}' offers '${got[i]-}', want '$want'"
  done
fi

finish "installed layout, manual page and completions OK"
