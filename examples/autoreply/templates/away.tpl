Hello %%FROMNAME%%,

this is an automatic reply from %%SYSTEM%%. Your message
"%%SUBJECT%%" of %%TIME%% has reached %%SYSOP%%,
who is away until Monday and will answer then.

--- %%PROGRAM%%
