# Build step of the host tree: copies the Windows tree's prebuilt launcher
# (FROM) to where the packer's assembly embeds it (TO), only when it
# changed, so that the packer is rebuilt exactly when the launcher is. The
# Windows tree is built first (make build); without it this step says so.
if(NOT EXISTS "${FROM}")
    message(FATAL_ERROR "The prebuilt launcher ${FROM} is missing: build the Windows tree first (make build).")
endif()
file(COPY_FILE "${FROM}" "${TO}" ONLY_IF_DIFFERENT)
