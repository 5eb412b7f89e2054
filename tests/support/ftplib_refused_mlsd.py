# Python's ftplib against a server that refuses an MLSD (of a folder that is
# not there): the refusal comes once ftplib has opened the data connection, and the LIST, NLST and NOOP that
# follow must still come through in step. Prints what it saw, then the data
# bytes the server sent (its lines end with CR LF on the wire).
#   ftplib_refused_mlsd.py PORT
import ftplib
import sys

ftp = ftplib.FTP()
ftp.connect('127.0.0.1', int(sys.argv[1]), timeout=10)
ftp.login('dev', 'pw')
try:
    list(ftp.mlsd('no-such-folder'))
except ftplib.error_perm as error:
    print('MLSD', str(error)[:3])
lines = []
print(ftp.dir(lines.append))
print('LINES', len(lines), lines[0].split()[-1])
names = ftp.nlst()
print(names)
print(ftp.sendcmd('NOOP'))
print('DATA', sum(len(line) + 2 for line in lines + names))
ftp.close()
