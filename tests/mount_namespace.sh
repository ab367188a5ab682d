# Helpers of the tests that run in a private mount namespace (sourced by POSIX sh and bash).
#
# hide_keeping FOLDER EMPTY STASH PATH...
#   Mounts the empty folder EMPTY over FOLDER (root's home, say), keeping each PATH that lies below
#   FOLDER reachable at its own path: the build folder and the source tree of the test may live
#   there. Each such PATH is first bound to a folder in STASH, then bound back over a folder of
#   the same path made inside EMPTY. Run it inside the namespace, as root.
#
# kept_skeleton_removed FOLDER EMPTY PATH...
#   After the namespace has ended: removes from EMPTY the folders that hide_keeping made for the
#   kept paths (only while they are empty), so that what is left in EMPTY is what the test's
#   programs wrote there.

_below() { # PATH FOLDER: PATH relative to FOLDER, or nothing when it is not below it
  case "$1" in
    "$2"/*) printf '%s\n' "${1#"$2"/}" ;;
  esac
}

hide_keeping() {
  _folder=$(realpath "$1") _empty=$2 _stash=$3
  shift 3
  _kept=
  for _path in "$@"; do
    _path=$(realpath "$_path")
    [ -n "$(_below "$_path" "$_folder")" ] || continue
    _kept="$_kept$_path
"
  done
  _index=0
  _old_ifs=$IFS
  IFS='
'
  for _path in $_kept; do
    _index=$((_index + 1))
    mkdir -p "$_stash/$_index"
    mount --bind "$_path" "$_stash/$_index"
  done
  mount --bind "$_empty" "$_folder"
  _index=0
  for _path in $_kept; do
    _index=$((_index + 1))
    mkdir -p "$_path"
    mount --bind "$_stash/$_index" "$_path"
  done
  IFS=$_old_ifs
}

kept_skeleton_removed() {
  _folder=$(realpath "$1") _empty=$2
  shift 2
  for _path in "$@"; do
    _relative=$(_below "$(realpath -m "$_path")" "$_folder")
    while [ -n "$_relative" ] && [ "$_relative" != . ]; do
      rmdir "$_empty/$_relative" 2>/dev/null || break
      _relative=$(dirname "$_relative")
    done
  done
}
