# Warnings for every target of ours.
add_library(scribon_warnings INTERFACE)
target_compile_options(scribon_warnings INTERFACE -Wall -Wextra)
