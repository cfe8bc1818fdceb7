#!/usr/bin/env bash
# Works in a davfs2 mount of a WebDAV URL as a user would, once with locks and once without:
# copies a tree in, overwrites and appends to files, runs git init/add/commit/fsck inside the
# mount, unmounts, remounts with the cache cleared and compares every checksum with what was
# written. davfs2 needs root (mount) and /dev/fuse.
# Usage: tests/davfs2_git.sh URL USER PASSWORD
set -euo pipefail
url=$1 user=$2 password=$3

work=$(mktemp -d)
chmod 755 "$work"
mnt=$work/mnt
cleanup() {
  if mountpoint -q "$mnt"; then
    umount "$mnt" || return  # never remove files through a mount still there
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # leaves through the EXIT trap: no mount is left behind
mkdir -p "$mnt" "$work/local"
printf '%s %s %s\n' "$url" "$user" "$password" >"$work/secrets"
chmod 600 "$work/secrets"

# davfs2 with the cache of one round; buf_size 64 (KiB) is what it needs on this kernel. Uploads
# keep davfs2's usual delay, so that a file's lock is still held when git renames it into place.
mount_dav() {
  local locks=$1
  # Run by root, davfs2 works as its own user (davfs2), which needs the cache.
  mkdir -p "$work/cache"
  chown root:davfs2 "$work/cache" 2>/dev/null || true
  chmod 775 "$work/cache"
  cat >"$work/davfs2.conf" <<CONF
buf_size 64
use_locks $locks
cache_dir $work/cache
secrets $work/secrets
CONF
  mount -t davfs -o "conf=$work/davfs2.conf" "$url" "$mnt"
}
# Unmounts and waits until davfs2 has uploaded everything and ended.
unmount_dav() {
  umount "$mnt"
  for _ in $(seq 600); do
    pgrep -f "mount.davfs.*$mnt" >/dev/null || return 0
    sleep 0.1
  done
  echo "davfs2 did not end" >&2
  return 1
}
sums() { (cd "$1" && find . -type f ! -path './lost+found/*' -print0 | sort -z | xargs -0 sha256sum); }

for locks in 1 0; do
  round=round-$locks
  rm -rf "$work/cache" "$work/local/$round"
  mount_dav "$locks"
  # A tree of text and binary files of several sizes, copied in.
  src=$work/local/$round
  mkdir -p "$src/docs/deep/er" "$src/bin"
  for i in 1 2 3; do seq 1 $((i * 20000)) >"$src/docs/list$i.txt"; done
  head -c 100000 /dev/urandom >"$src/bin/blob.bin"
  head -c 3000000 /dev/urandom >"$src/bin/large.bin"
  echo "deep" >"$src/docs/deep/er/note.txt"
  cp -r "$src" "$mnt/$round"
  # Overwrite with less and append, in the mount and in the local copy alike.
  printf 'short' >"$mnt/$round/bin/blob.bin"
  printf 'short' >"$src/bin/blob.bin"
  echo tail >>"$mnt/$round/docs/list1.txt"
  echo tail >>"$src/docs/list1.txt"
  # git inside the mount: two commits (each rewrites .git/index, refs and config through
  # lock files renamed into place), then a full check.
  (
    cd "$mnt/$round/docs"
    git init -q .
    git config user.email t@example.com
    git config user.name t
    git add -A
    git commit -qm first
    echo more >>list2.txt
    git commit -qam second
    git fsck --full --strict
  )
  echo more >>"$src/docs/list2.txt"
  sums "$mnt/$round" >"$work/written"
  unmount_dav

  rm -rf "$work/cache"
  mount_dav "$locks"
  sums "$mnt/$round" >"$work/read"
  diff "$work/written" "$work/read"
  # What the mount holds is what was written locally, git's files aside.
  diff <(sums "$src") <(grep -v '\./docs/\.git/' "$work/read")
  (cd "$mnt/$round/docs" && git fsck --full --strict && test "$(git log --format=%s | tr '\n' ' ')" = "second first ")
  unmount_dav
  echo "davfs2 round with use_locks $locks: ok"
done
