# Perl Net::FTP through the real-client cases against zendro-host.
# Usage: perl netftp_cases.pl PORT LOCAL_FOLDER
# Prints one "NAME: detail" line per step; the test checks the disk itself.
use strict;
use warnings;
use Net::FTP;

my ($port, $local) = @ARGV;
chdir $local or die "chdir $local";
my $ftp = Net::FTP->new("127.0.0.1", Port => $port, Timeout => 20, Passive => 1) or die "connect: $@";
sub step { my ($name, $detail) = @_; $detail = "undef" unless defined $detail; print "$name: $detail\n"; }

step("login", $ftp->login("dev", "pw") ? "ok" : "FAILED " . $ftp->message);
$ftp->binary;
step("list", join(",", sort $ftp->ls()));
step("upload-small", $ftp->put("small.bin", "up-small.bin") ? "ok" : "FAILED " . $ftp->message);
step("upload-20MB", $ftp->put("big.bin", "up-big.bin") ? "ok" : "FAILED " . $ftp->message);
step("download-20MB", $ftp->get("served.bin", "down.bin") ? "ok" : "FAILED " . $ftp->message);
step("mkdir", $ftp->mkdir("newdir") ? "ok" : "FAILED " . $ftp->message);
step("upload-into-folder", $ftp->put("small.bin", "newdir/in-folder.bin") ? "ok" : "FAILED " . $ftp->message);
step("upload-kept", $ftp->put("small.bin", "newdir/kept.bin") ? "ok" : "FAILED " . $ftp->message);
step("list-folder", join(",", sort $ftp->ls("newdir")));
$ftp->cwd("newdir");
step("relative-upload", $ftp->put("small.bin", "rel.bin") ? "ok" : "FAILED " . $ftp->message);
$ftp->cwd("/");
step("delete", $ftp->delete("newdir/in-folder.bin") ? "ok" : "FAILED " . $ftp->message);
step("resume-download", $ftp->get("served.bin", "part.bin", -s "part.bin") ? "ok" : "FAILED " . $ftp->message);
step("download-again", $ftp->get("served.bin", "again.bin") ? "ok" : "FAILED " . $ftp->message);
step("feature-size", $ftp->feature("SIZE") ? "yes" : "no");
step("size", $ftp->size("served.bin"));
step("size-missing", $ftp->size("nope.bin"));
step("dir-la", scalar(my @lines = $ftp->dir("-la")));
step("ls-pattern", join(",", sort $ftp->ls("in-small*")));
step("pwd", $ftp->pwd());
step("quit", $ftp->quit() ? "ok" : "FAILED");
