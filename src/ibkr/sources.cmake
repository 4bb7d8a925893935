# Sources of the gateway client, added to the tavrin library.
target_sources(tavrin PRIVATE
)
