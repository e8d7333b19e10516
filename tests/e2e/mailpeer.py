#!/usr/bin/python3
"""The mail client and the delivery agent beside Vellory in the end-to-end tests, talking to a
Dovecot on 127.0.0.1 through Python's own LMTP and IMAP clients.

  mailpeer.py lmtp PORT USER FILE...       deliver each file once, over one LMTP session
  mailpeer.py noop PORT USER PASSWORD      select INBOX, print "selected", then send NOOPs
                                            until standard input closes
  mailpeer.py count PORT USER PASSWORD MAILBOX...
                                            print "<mailbox> <messages>" for each mailbox
"""
import imaplib
import smtplib
import sys
import threading


def lmtp(port, user, files):
    client = smtplib.LMTP('127.0.0.1', int(port))
    for path in files:
        with open(path, 'rb') as f:
            client.sendmail('sender@example.com', [user], f.read())
    client.quit()


def noop(port, user, password):
    imap = imaplib.IMAP4('127.0.0.1', int(port))
    imap.login(user, password)
    imap.select('INBOX')
    print('selected', flush=True)
    closed = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), closed.set()), daemon=True).start()
    # Each NOOP lets Dovecot see the new files, and move them from new/ to cur/.
    while not closed.wait(0.005):
        imap.noop()
    imap.logout()


def count(port, user, password, mailboxes):
    imap = imaplib.IMAP4('127.0.0.1', int(port))
    imap.login(user, password)
    for mailbox in mailboxes:
        # EXAMINE, not STATUS: it makes Dovecot look at the folder's files again.
        status, data = imap.select(mailbox, readonly=True)
        print(mailbox, data[0].decode() if status == 'OK' else '-')
    imap.logout()


if __name__ == '__main__':
    command, args = sys.argv[1], sys.argv[2:]
    if command == 'lmtp':
        lmtp(args[0], args[1], args[2:])
    elif command == 'noop':
        noop(*args)
    elif command == 'count':
        count(args[0], args[1], args[2], args[3:])
    else:
        sys.exit('mailpeer.py: unknown command ' + command)
