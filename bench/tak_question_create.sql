-- One benchmark database (@DB@ is replaced by its name) with the empty table of the large
-- question: the six column types of the fetch benchmark, the last one nullable.
create database @DB@;

create table big (
  id integer not null,
  name varchar(40) not null,
  amount decimal(10,2),
  day date,
  code char(10),
  note varchar(200)
);
