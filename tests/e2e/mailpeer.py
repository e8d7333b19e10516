#!/usr/bin/python3
"""The mail client and the delivery agent beside Vellory in the end-to-end tests, talking to a
Dovecot on 127.0.0.1 through Python's own LMTP and IMAP clients.

  mailpeer.py lmtp PORT USER FILE...       deliver each file once, over one LMTP session
  mailpeer.py noop PORT USER PASSWORD      select INBOX, print "selected", then send NOOPs
                                            until standard input closes
  mailpeer.py count PORT USER PASSWORD MAILBOX...
                                            print "<mailbox> <messages>" for each mailbox
  mailpeer.py append PORT USER PASSWORD MAILBOX FLAGS FILE
                                            create the mailbox and append the file with the flags
  mailpeer.py flag PORT USER PASSWORD MAILBOX FLAGS
                                            add the flags to every message of the mailbox
  mailpeer.py flags PORT USER PASSWORD MAILBOX
                                            print one line per message: its flags and Message-ID
"""
import imaplib
import smtplib
import sys
import threading


def login(port, user, password):
    imap = imaplib.IMAP4('127.0.0.1', int(port))
    imap.login(user, password)
    return imap


def lmtp(port, user, files):
    client = smtplib.LMTP('127.0.0.1', int(port))
    for path in files:
        with open(path, 'rb') as f:
            client.sendmail('sender@example.com', [user], f.read())
    client.quit()


def noop(port, user, password):
    imap = login(port, user, password)
    imap.select('INBOX')
    print('selected', flush=True)
    closed = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), closed.set()), daemon=True).start()
    # Each NOOP lets Dovecot see the new files, and move them from new/ to cur/.
    while not closed.wait(0.005):
        imap.noop()
    imap.logout()


def count(port, user, password, mailboxes):
    imap = login(port, user, password)
    for mailbox in mailboxes:
        # EXAMINE, not STATUS: it makes Dovecot look at the folder's files again.
        status, data = imap.select(mailbox, readonly=True)
        print(mailbox, data[0].decode() if status == 'OK' else '-')
    imap.logout()


def append(port, user, password, mailbox, flags, path):
    imap = login(port, user, password)
    imap.create(mailbox)
    with open(path, 'rb') as f:
        imap.append(mailbox, '(' + flags + ')', None, f.read())
    imap.logout()


def flag(port, user, password, mailbox, flags):
    imap = login(port, user, password)
    imap.select(mailbox)
    imap.store('1:*', '+FLAGS', '(' + flags + ')')
    imap.logout()


def flags(port, user, password, mailbox):
    imap = login(port, user, password)
    imap.select(mailbox, readonly=True)
    status, data = imap.fetch('1:*', '(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])')
    for item in data:
        if isinstance(item, tuple):
            print(b' '.join(item).decode().replace('\r\n', ' ').strip())
    imap.logout()


if __name__ == '__main__':
    command, args = sys.argv[1], sys.argv[2:]
    if command == 'lmtp':
        lmtp(args[0], args[1], args[2:])
    elif command == 'noop':
        noop(*args)
    elif command == 'count':
        count(args[0], args[1], args[2], args[3:])
    elif command == 'append':
        append(*args)
    elif command == 'flag':
        flag(*args)
    elif command == 'flags':
        flags(*args)
    else:
        sys.exit('mailpeer.py: unknown command ' + command)
