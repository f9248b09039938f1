# Called as sub "demo" with the words of the -1 option.
sub demo {
    my @args = @_;
    Log(1, "demo: running for %%SYSOP%% with arguments: @args");
    Log(1, "demo: " . ExpandMacro("%%PROGRAM%% at %%SYSTEM%%"))
        if defined &ExpandMacro;

    # Every message of the netmail area, one log line each. Reading a message
    # adds our Via line to it; it is written back when the next one is read.
    Log(1, "demo: areas: " . join(' ', GetAreaList()));
    Scan('NETMAIL');
    my $n = 0;
    while (ReadMsg()) {
        $n++;
        my $echo = GetEchoName();
        my $what = defined $echo ? "echomail in $echo" : "netmail";
        $what .= ' from ' . GetFrom() . ': ' . GetSubject() if defined &GetFrom;
        Log(1, "demo: message $n is $what");
        # Netmail to one of our own addresses (the SYSTEM block "ours").
        Log(1, "demo: message $n is addressed to us")
            if !defined $echo && SelectTo('ours');
    }
    Log(1, "demo: $n messages read");
}

sub qordep_exit {
    Log(1, "demo: done");
}
1;
