#!/bin/sh
# A small file system for the tests of full disks, as a CTest fixture: a
# real disk that runs full, not a simulated error. Mounting needs root (CI
# runs the tests as root); without it the set-up step fails and so do the
# tests that need the disk.
#   small_disk.sh --mount FOLDER SIZE
#   small_disk.sh --unmount FOLDER
set -eu
case "${1:-}" in
--mount)
  folder=$2 size=$3
  if [ "$(id -u)" != 0 ]; then
    echo "small_disk: mounting a small file system at $folder needs root; the full-disk tests cannot run" >&2
    exit 1
  fi
  # A disk left mounted by an earlier run that was stopped is mounted afresh.
  if mountpoint -q "$folder"; then umount "$folder"; fi
  mkdir -p "$folder"
  # Everyone may write (Wine runs the tests as a plain user), in folders of
  # their own (the sticky bit).
  mount -t tmpfs -o "size=$size,mode=1777" emailclient-small-disk "$folder"
  # The tests look for this mark before they fill anything: it is on the
  # small disk only while it is mounted.
  touch "$folder/small-disk.mounted"
  ;;
--unmount)
  folder=$2
  if mountpoint -q "$folder"; then umount "$folder" || umount -l "$folder"; fi
  ;;
*)
  echo "usage: small_disk.sh --mount FOLDER SIZE | --unmount FOLDER" >&2
  exit 2
  ;;
esac
