#!/bin/sh
# An --on-upload command for zendro-host behind a load balancer: every upload
# that ended with 226 is copied into a folder all backends share (an NFS or
# object-store mount), as <folder>/<account>/<stored file name>, written
# under a temporary name and renamed, so readers never see half a file.
#   zendro-host --on-upload '/bin/sh /usr/share/doc/zendro-host/examples/ship-to-shared-folder.sh /srv/shared'
# The names come from the server's own stored path, never from the client's
# text. For object storage, put `rclone copyto "$ZENDRO_UPLOAD_PATH" ...` in
# place of the copy.
set -eu
[ "${ZENDRO_UPLOAD_RESULT:-}" = ok ] || exit 0
[ -n "${ZENDRO_UPLOAD_PATH:-}" ] || exit 0
folder="$1/${ZENDRO_UPLOAD_ACCOUNT:-unknown}"
target="$folder/$(basename -- "$ZENDRO_UPLOAD_PATH")"
mkdir -p -- "$folder"
cp -- "$ZENDRO_UPLOAD_PATH" "$target.part.$$"
mv -f -- "$target.part.$$" "$target"
