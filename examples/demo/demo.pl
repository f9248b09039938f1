# Called as sub "demo" with the words of the -1 option.
sub demo {
    my @args = @_;
    Log(1, "demo: running for %%SYSOP%% with arguments: @args");
    Log(1, "demo: " . ExpandMacro("%%PROGRAM%% at %%SYSTEM%%"))
        if defined &ExpandMacro;
}

sub qordep_exit {
    Log(1, "demo: done");
}
1;
