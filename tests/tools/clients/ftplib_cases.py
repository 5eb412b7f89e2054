"""Python ftplib through the real-client cases against zendro-host.

Usage: ftplib_cases.py PORT LOCAL_FOLDER
Reads small.bin and big.bin from LOCAL_FOLDER and writes its downloads
there; prints one "NAME: detail" line per step for the test to record. The
test checks the files on disk itself."""
import ftplib
import io
import os
import sys

port = int(sys.argv[1])
local = sys.argv[2]


def read(name):
    with open(os.path.join(local, name), "rb") as f:
        return f.read()


def write(name, data):
    with open(os.path.join(local, name), "wb") as f:
        f.write(data)


def step(name, action):
    try:
        print(name + ": " + str(action()), flush=True)
    except Exception as error:  # the test reads the failure from the line
        print(name + ": FAILED " + type(error).__name__ + " " + str(error), flush=True)


ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=20)
ftp.login("dev", "pw")
step("list", lambda: sorted(ftp.nlst()))
step("upload-small", lambda: ftp.storbinary("STOR up-small.bin", io.BytesIO(read("small.bin"))))
step("upload-20MB", lambda: ftp.storbinary("STOR up-big.bin", io.BytesIO(read("big.bin"))))


def download(name, target, rest=None):
    got = io.BytesIO()
    reply = ftp.retrbinary("RETR " + name, got.write, rest=rest)
    write(target, got.getvalue())
    return reply


step("download-20MB", lambda: download("served.bin", "down.bin"))
step("mkdir", lambda: ftp.mkd("newdir"))
step("upload-into-folder", lambda: ftp.storbinary("STOR newdir/in-folder.bin", io.BytesIO(read("small.bin"))))
step("upload-kept", lambda: ftp.storbinary("STOR newdir/kept.bin", io.BytesIO(read("small.bin"))))
step("list-folder", lambda: sorted(ftp.nlst("newdir")))
step("relative-upload", lambda: (ftp.cwd("newdir"), ftp.storbinary("STOR rel.bin", io.BytesIO(read("small.bin"))),
                                  ftp.cwd("/"))[1])
step("delete", lambda: ftp.delete("newdir/in-folder.bin"))
partial = read("part.bin")
step("resume-download", lambda: (download("served.bin", "resumed-tail.bin", rest=len(partial))))
write("part.bin", partial + read("resumed-tail.bin"))
step("download-again", lambda: download("served.bin", "again.bin"))
# Machine listings, with all facts and with the ones OPTS MLST chooses.
step("mlsd", lambda: sorted(n + ":" + f["type"] + ":" + f.get("size", "-") for n, f in ftp.mlsd()))
step("mlsd-facts", lambda: [(n, sorted(f)) for n, f in ftp.mlsd("dir-a", ["type", "size"])])
# Rename a file, make and remove a folder, refuse to remove a full one.
step("store-to-rename", lambda: ftp.storbinary("STOR to-rename.bin", io.BytesIO(read("small.bin"))))
step("rename", lambda: ftp.rename("to-rename.bin", "renamed.bin"))
step("rename-missing", lambda: ftp.rename("to-rename.bin", "other.bin"))
step("rmd", lambda: (ftp.mkd("gone"), ftp.rmd("gone"))[1])
step("rmd-not-empty", lambda: ftp.rmd("newdir"))


def dir_lines(*args):
    out = []
    ftp.dir(*args, out.append)
    return len(out)


step("dir-after-mlsd", lambda: dir_lines())
step("dir-la", lambda: dir_lines("-la"))
step("nlst-pattern", lambda: sorted(ftp.nlst("in-small*")))
step("size", lambda: ftp.size("served.bin"))
step("size-missing", lambda: ftp.size("nope.bin"))
step("pwd", lambda: ftp.pwd())
step("quit", lambda: ftp.quit())
