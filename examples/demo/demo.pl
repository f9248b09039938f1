# Called as sub "demo" with the words of the -1 option: a netmail run.
# Mail to the sysop moves into the personal area, mail to anybody else at
# this node goes back to its sender, and a report message is written.
sub demo {
    my @args = @_;
    my $sysop = ExpandMacro('SYSOP');
    Log(1, "demo: running for $sysop with arguments: @args");
    Log(1, "demo: " . ExpandMacro("%%PROGRAM%% at %%SYSTEM%%"));
    Log(1, "demo: areas: " . join(' ', GetAreaList()));

    my ($n, @moved, @bounced) = (0);
    Scan('NETMAIL');
    while (ReadMsg()) {
        $n++;
        my $echo = GetEchoName();
        next if defined $echo;          # echomail is not ours to route
        next unless SelectTo('ours');   # in transit: left for the packer
        # GetTo and GetFrom give the address, then the name.
        my ($to) = GetTo() =~ /^\S+\s+(.*)$/;
        my $from = GetFrom() . ' (' . GetSubject() . ')';
        if (lc $to eq lc $sysop) {
            my $path = Move('PERSONAL');
            push @moved, $from;
            Log(1, "demo: message $n for the sysop moved to $path");
        } else {
            Bounce('-s @Unknown user: %%SUBJECT%%',
                   "-l \@There is no \"$to\" at this node; your message follows.");
            push @bounced, "$from to $to";
            Log(1, "demo: message $n to unknown user $to bounced");
        }
    }
    Log(1, "demo: $n messages read");

    @report = ("Netmail run of " . ExpandMacro('PROGRAM') . ":",
               "$n messages read.",
               scalar(@moved) . " moved to PERSONAL:", map("  $_", @moved),
               scalar(@bounced) . " bounced:", map("  $_", @bounced));
    my $path = CreateMail('PERSONAL', "\@2:5020/9999 $sysop",
                          '-s @qordep netmail report', '-l @report.');
    Log(1, "demo: report written to $path");
}

sub qordep_exit {
    Log(1, "demo: done");
}
1;
