# fish completion for kavrel: its flags, short and long, and *.png files and
# directories for every argument. A flag is one line.
complete -c kavrel -s h -l help -d 'Display the usage'
complete -c kavrel -s v -l version -d 'Display the version number'
complete -c kavrel -s l -l license -d 'Display the licence'
complete -c kavrel -s f -l force -d 'Restore even when the image data does not fit the key'
complete -c kavrel -s s -l scramble -d 'Scramble only: leave scrambled files as they are'
complete -c kavrel -s r -l restore -d 'Restore only: leave plain files as they are'

complete -c kavrel -f -a '(__fish_complete_suffix .png | string match -ri -- "^.*(?:\\.png|/)\$")'
