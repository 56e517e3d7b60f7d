# Sourced by the scripts, before they start any work: a script's usage is the
# comment under its first line.

# Prints the running script's usage.
usage() { awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"; }

# For -h or --help, prints the usage and exits 0; for anything else in $1,
# names it, prints the usage on standard error and exits 2.
answer_help_or_refuse() {
  case ${1-} in
    -h | --help)
      usage
      exit 0
      ;;
  esac
  [[ -z ${1-} ]] || echo "scripts/$(basename "$0"): unknown argument '$1'" >&2
  usage >&2
  exit 2
}

# For a script that takes no arguments.
takes_no_arguments() {
  (($# == 0)) || answer_help_or_refuse "$1"
}
