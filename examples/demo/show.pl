# Called as sub "show" with area tags (the words of -1): prints each area's
# messages on standard output, header first, then the text and kludges.
# Reading changes nothing here: the echomail carries no Via lines of ours
# (TOUCHECHOMAIL NO) and the netmail in the outbound already ends in ours.
sub show {
    for my $tag (@_) {
        print "== area $tag:\n";
        Scan($tag);
        while (ReadMsg()) {
            # from name, from address, to name, to address, subject, date,
            # attributes
            my ($from, $fa, $to, $ta, $subj, $date, $attr) = GetHdr();
            print "-- from '$from' ($fa) to '$to' ($ta), subject '$subj', $date\n";
            print "   $_\n" for GetText();
            print "   ", (/^SEEN-BY/ ? "" : "^A"), "$_\n" for GetKludges();
        }
    }
}
1;
