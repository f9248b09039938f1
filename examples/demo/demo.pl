# Called as sub "demo" with the words of the -1 option: one mail run of a
# small node, in the order a sysop would run it after a mailer session:
#   1. toss the inbound packets: echomail into its echo area, netmail for
#      us into NETMAIL, netmail for others on to the outbound;
#   2. process the netmail area: mail to the sysop moves into PERSONAL,
#      mail to anybody else at this node goes back to its sender, and our
#      own mail to other nodes is packed for the uplink;
#   3. file the outbound per node (DoOutbound) and pack arcmail (PackPKT);
#   4. write a report of the run into PERSONAL.
my %known;          # area tags, upper case
my $uplink;         # the MACRO entry UPLINK, read while a message is in memory
our @report;        # the report's lines: '-l @report.' below names this array

sub demo {
    my @args = @_;
    # Without a message in memory ExpandMacro serves only the values of the
    # run (PROGRAM, SYSTEM, the date and time, ...) and SYSOP; other MACRO
    # entries need a message (see UPLINK below).
    my $sysop = ExpandMacro('SYSOP');
    Log(1, "demo: running for $sysop with arguments: @args");
    Log(1, "demo: " . ExpandMacro("%%PROGRAM%% at %%SYSTEM%%"));
    Log(1, "demo: areas: " . join(' ', GetAreaList()));
    %known = map { uc($_) => 1 } GetAreaList();

    toss_inbound();
    netmail_run($sysop);
    pack_outbound();

    my $path = CreateMail('PERSONAL', "\@2:5020/9999 $sysop",
                          '-s @qordep mail report', '-l @report.');
    Log(1, "demo: report written to $path");
}

# 1. The inbound packet area. Reading a packet gives its messages one by
# one; a message moved elsewhere leaves the packet, and a packet left empty
# is removed.
sub toss_inbound {
    my ($n, %echo, @transit) = (0);
    Scan('INBOUND');
    while (ReadMsg()) {
        $n++;
        my $echo = GetEchoName();   # the AREA tag, undef for netmail
        if (defined $echo) {
            if ($known{uc $echo}) {
                Move($echo);
                $echo{uc $echo}++;
            } else {
                Log(1, "demo: no area for echo $echo, left in the inbound");
            }
        } elsif (SelectTo('ours')) {
            Move('NETMAIL');
        } else {
            # In transit: into the outbound, routed by the ROUTING block
            # "uplink" (the message keeps its destination; the route-to
            # address says which node's packet carries it).
            my $to = (split ' ', GetTo())[0];
            Move('OUT', '-u uplink');
            push @transit, GetFrom() . " to $to";
            Log(1, "demo: netmail to $to routed via the uplink");
        }
    }
    Log(1, "demo: $n messages tossed from the inbound");
    push @report, "Inbound: $n messages tossed.",
        map("  $echo{$_} echomail into $_", sort keys %echo),
        scalar(@transit) . " netmail in transit sent to the outbound:", map("  $_", @transit);
}

# 2. The netmail area.
sub netmail_run {
    my ($sysop) = @_;
    my ($n, @moved, @bounced, @out) = (0);
    Scan('NETMAIL');
    while (ReadMsg()) {
        $n++;
        next if defined GetEchoName();  # echomail is not ours to route
        # GetTo and GetFrom give the address, then the name.
        my ($addr, $to) = GetTo() =~ /^(\S+)\s+(.*)$/;
        my $from = GetFrom() . ' (' . GetSubject() . ')';
        if (!SelectTo('ours')) {
            # Mail for another node goes as arcmail: into a packet for the
            # uplink in OUTPKT, which PackPKT then packs into a bundle.
            $uplink = ExpandMacro('UPLINK');
            Move('OUTPKT', '-u uplink');
            push @out, "$from to $addr";
            Log(1, "demo: message $n to $addr packed for the uplink $uplink");
        } elsif (lc $to eq lc $sysop) {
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
    push @report, "Netmail: $n messages read.",
        scalar(@moved) . " moved to PERSONAL:", map("  $_", @moved),
        scalar(@bounced) . " bounced:", map("  $_", @bounced),
        scalar(@out) . " sent on as arcmail:", map("  $_", @out);
}

# 3. The outbound. DoOutbound moves what waits in the intermediate
# directory into the node's packet (139c0064.out for the uplink); PackPKT
# packs the packets of OUTPKT into zip bundles by the ADDRESSPACKER block
# and lists each new bundle in the node's flow file (139c0064.flo).
sub pack_outbound {
    DoOutbound('OUT');
    PackPKT('OUTPKT', 'OUT', 'packers');
    push @report, "Outbound: packets filed" .
        (defined $uplink ? " and arcmail packed for $uplink." : ".");
}

sub qordep_exit {
    Log(1, "demo: done");
}
1;
