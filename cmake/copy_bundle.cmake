# cmake -DSOURCE=<source tree> -DDESTINATION=<build folder> -P cmake/copy_bundle.cmake
# Copies the page's files (templates/, static/ without the Linux build's solver folder) into a
# build folder, so that it is a bundle the planner built there finds by itself. Only files that
# changed are copied again.
file(COPY ${SOURCE}/templates DESTINATION ${DESTINATION})
file(COPY ${SOURCE}/static DESTINATION ${DESTINATION} PATTERN "LKH-3.0.10" EXCLUDE)
