"""Drives zendro-host with Python's ftplib and prints what it saw, one fact
per line, for the test to check.

Usage: ftplib_client.py PORT FOLDER
FOLDER holds the local files; downloads are written there too."""
import ftplib
import io
import os
import sys

port = int(sys.argv[1])
folder = sys.argv[2]


def connect():
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=10)
    return ftp


payload = bytes((i * 7 + 3) % 251 for i in range(150000))

ftp = connect()
print("WELCOME", ftp.getwelcome())
print("LOGIN", ftp.login("dev", "se:cret"))
print("STOR", ftp.storbinary("STOR note.bin", io.BytesIO(payload)))
print("STOR-GUID", ftp.storbinary("STOR 2/{PY-2}/pic.jpg", io.BytesIO(b"picture bytes")))
print("MKD", ftp.sendcmd("MKD photos"))
print("CWD", ftp.cwd("photos"))
print("STOR-SUB", ftp.storbinary("STOR inner.txt", io.BytesIO(b"inner")))
print("CWD", ftp.cwd("/"))
lines = []
ftp.retrlines("LIST", lines.append)
for line in lines:
    print("LIST", line)
received = io.BytesIO()
ftp.retrbinary("RETR note.bin", received.write)
print("RETR-SAME", received.getvalue() == payload)


def quit_and_report(session, label):
    """QUIT after a passive transfer first gets the 426 of the released data
    channel, which ftplib raises; the goodbye follows it."""
    try:
        print(label, session.quit())
    except ftplib.error_temp as error:
        print(label, "error_temp", error, "then", session.getline())
        session.close()


quit_and_report(ftp, "QUIT")

anonymous = connect()
print("ANON-LOGIN", anonymous.login("anonymous", "guest@example.org"))
print("ANON-STOR", anonymous.storbinary("STOR hello.txt", io.BytesIO(b"hello")))
quit_and_report(anonymous, "ANON-QUIT")

wrong = connect()
try:
    wrong.login("dev", "not-the-password")
    print("BAD-LOGIN accepted")
except ftplib.error_perm as error:
    print("BAD-LOGIN refused", str(error).split()[0])
wrong.close()
