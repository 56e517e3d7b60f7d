# Completes each command line given after FPATH_DIR in a real interactive zsh
# (on a pseudo-terminal) and prints one line per command line: the matches
# offered, sorted and separated by spaces.
#   zsh -f zsh_complete.zsh FPATH_DIR LINE...
zmodload zsh/zpty || exit 1
local dir=$1 out=${TMPDIR:-/tmp}/zsh_complete.$$
shift
: >$out

# Waits until the inner shell appends the line $1 to $out (15 s at most),
# draining the terminal meanwhile so that the shell never blocks writing to it.
wait_for() {
  local i junk
  for i in {1..300}; do
    while zpty -rt z junk; do :; done
    grep -qx -- $1 $out && return 0
    sleep 0.05
  done
  print -r -- "zsh_complete: timed out waiting for $1" >&2
  return 1
}

zpty z zsh -f -i
# compadd records what every completion offers; the post hook (one-shot, so it
# re-arms itself) marks the end of one.
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { local -a hits; if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi; builtin compadd -A hits \"\$@\"; print -rl -- \$hits >> ${(q)out}; builtin compadd \"\$@\"; }"
zpty -w z "comppostfuncs=( _zc_done ); _zc_done() { print -r -- '##done' >> ${(q)out}; comppostfuncs+=( _zc_done ) }"
zpty -w z "print -r -- '##ready' >> ${(q)out}"
local ok=0 line
wait_for '##ready' || ok=1
for line in "$@"; do
  (( ok == 0 )) || break
  : >$out
  zpty -n -w z "$line"$'\t'
  wait_for '##done' || { ok=1; break }
  local -a found=(${(fou)"$(grep -v '^##' $out)"})
  print -r -- "${(j: :)found}"
  zpty -n -w z $'\C-u'
done
zpty -d z
rm -f $out
exit $ok
