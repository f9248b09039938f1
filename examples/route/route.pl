# Routes the netmail of NETMAIL: every message that is not addressed to
# our node is routed by the ROUTING block "netmail" and moved into the
# outbound OUT; then DoOutbound files it per node for the mailer.
#     QORDEP=$PWD qordep route
sub route {
    my $n = 0;
    # route.ts keeps the time of the newest message read, so that a later
    # run reads only what arrived since.
    Scan('NETMAIL', 'route.ts');
    while (ReadMsg()) {
        next if SelectTo('mine');          # ours: it stays for the sysop
        next if SelectTo('@ATTRIBUTE SENT');
        SetRouting('netmail');             # route-to address and flavour
        my $to = (split ' ', GetTo())[0];
        Log(1, "route: $to via " . GetRouting());
        Move('OUT');
        $n++;
    }
    DoOutbound('OUT') if $n;
    Log(1, "route: $n netmail moved to the outbound");
}
1;
