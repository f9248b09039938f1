# Tosses the inbound: echomail into the area named by its AREA line (or
# into BAD when no area has that tag), netmail into NETMAIL. A message
# moved out of a packet leaves it; a packet left empty is removed.
#     QORDEP=$PWD qordep toss
my %areas;

sub toss {
    %areas = map { uc($_) => 1 } GetAreaList();
    my ($echo, $bad, $net) = (0, 0, 0);
    Scan('INBOUND');
    while (ReadMsg()) {
        my $tag = GetEchoName();           # undef for netmail
        if (!defined $tag) {
            Move('NETMAIL');
            $net++;
        } elsif ($areas{uc $tag} && uc $tag ne 'BAD') {
            Move($tag);
            $echo++;
        } else {
            Log(1, "toss: no area $tag, message moved to BAD");
            Move('BAD');
            $bad++;
        }
    }
    Log(1, "toss: $echo echomail, $bad into BAD, $net netmail");
}
1;
