# Netmail to the sysop at our node: moved into PERSONAL, and its sender
# gets an automatic reply (the template templates/away.tpl) in NETMAIL,
# from where the routing run sends it. Mail that we created ourselves
# (LOCAL) is never answered, so two robots cannot talk forever.
#     QORDEP=$PWD qordep autoreply
sub autoreply {
    my $n = 0;
    Scan('NETMAIL');
    while (ReadMsg()) {
        next unless SelectTo('ours') && SelectTo('sysop');
        next if SelectFrom('@ATTRIBUTE LOCAL');
        my ($addr, $name) = GetFrom() =~ /^(\S+)\s+(.*)$/;
        # The to-argument: "@" and the address and name of the recipient.
        # The other arguments are read while the current message is still
        # the one answered, so %%SUBJECT%% is its subject.
        my $reply = CreateMail('NETMAIL', "\@$addr $name",
                               '-f @%%SYSOP%%',
                               '-s @Re: %%SUBJECT%%',
                               '-h away',
                               '-a @KILLSENT');
        Move('PERSONAL');
        Log(1, "autoreply: $name ($addr) answered in $reply");
        $n++;
    }
    Log(1, "autoreply: $n replies");
}
1;
