# fish completion for lumvex: its flags, short and long, and *.png files and
# directories for every argument. A flag is one line.
complete -c lumvex -s h -l help -d 'Display the usage'
complete -c lumvex -s v -l version -d 'Display the version number'
complete -c lumvex -s l -l license -d 'Display the licence'
complete -c lumvex -s c -l chunks -d 'List every chunk'
complete -c lumvex -s k -l check -d 'Check every chunk and the image data'
complete -c lumvex -s q -l quiet -d 'Only a line for each file that fails'
complete -c lumvex -s j -l json -d 'One line of JSON for each file, for scripts'

complete -c lumvex -f -a '(__fish_complete_suffix .png | string match -ri -- "^.*(?:\\.png|/)\$")'
