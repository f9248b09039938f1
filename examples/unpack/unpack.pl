# Unpacks every arcmail bundle of the directories of the PATH block
# "inbounds" into work/ and removes the bundles that were unpacked; a
# bundle that cannot be unpacked stays for the next run. Then it lists
# the packets that wait in the packet area WORK.
#     QORDEP=$PWD qordep unpack
sub unpack {
    # Block name, or "@path DIR" for one directory given directly.
    Unpack('inbounds', '@path work');
    Scan('WORK');
    my $n = 0;
    while (ReadPkt()) {
        my ($from, $to, $date, undef, undef, undef, undef, undef, undef, $path) = GetPktHdr();
        Log(1, "unpack: packet $path from $from to $to, $date");
        $n++;
    }
    Log(1, "unpack: $n packets in WORK");
}
1;
