# The gateway's unit as the package installs it, from tools/gateway/systemd/kt58-serve.service:
# its paths under /usr instead of /usr/local, the copying instructions of its opening comment
# replaced by the package's, and no start until the site file exists.
s|/usr/local/|/usr/|g
1,/^\[Unit\]/{
  /^#/d
}
/^\[Unit\]/i\
# The site gateway as a system service, installed by the kt58 package. It starts once the\
# site file /etc/kt58/site.toml exists: write it (see /usr/share/doc/kt58/site.example.toml),\
# then 'systemctl start kt58-serve'. Its log is in 'journalctl -u kt58-serve'.
/^\[Unit\]/a\
ConditionPathExists=/etc/kt58/site.toml
