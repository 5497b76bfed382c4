-- The server version: every database carries it as the owner of the catalog row ' VERSION'.
select owner as version
  from systables
 where tabname = ' VERSION'
